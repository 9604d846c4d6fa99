#include "http/failure_text.hpp"

#include "base/platform.hpp"
#include "base/text.hpp"
#include "http/http_reply.hpp"
#include "http/libcurl_compat.hpp"

namespace veltra {
namespace {

// Longest part of a URL (or a Location) shown in an error text.
constexpr std::size_t kMaxShownUrlBytes = 1024;

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shown_url(std::string_view url) {
  return shorten(url, kMaxShownUrlBytes);
}

std::string failure_text(std::string_view url, std::string_view kind, std::string_view detail,
                         std::string_view cause) {
  std::string text = url.empty() ? std::string() : shown_url(url) + ": ";
  text += kind;
  if (!detail.empty()) text.append(": ").append(detail);
  if (!cause.empty()) text.append(": ").append(cause);
  return text;
}

std::string status_failure(std::string_view url, long status, std::string_view first_url) {
  std::string text = shown_url(url) + ": status code " + std::to_string(status);
  if (!first_url.empty()) text += " (redirected from " + shown_url(first_url) + ")";
  return text;
}

std::string exchange_failure(std::string_view url, const ExchangeEnd& end) {
  if (!end.bad_line.empty()) return failure_text(url, end.bad_line);
  if (end.head_too_large) return failure_text(url, "Network Error", kReplyHeadTooLarge);
  if (end.too_large) {
    return failure_text(url, "Network Error", "reply too large",
                        "body over " + std::to_string(kMaxReplyBodyBytes) + " bytes");
  }
  // What a new connection closed without a reply gives, too.
  if (end.resend_refused) return failure_text(url, "Network Error", "Empty reply from server");
  // curl takes a reply that ends after its status line, before the blank
  // line that ends its headers, for a whole reply (or one whose body is
  // short, when a length came with it).
  const bool ended = end.code == CURLE_OK || end.code == CURLE_PARTIAL_FILE;
  if (ended && !end.head_done) return failure_text(url, "Network Error", kReplyHeadCutShort);
  if (end.code == CURLE_OPERATION_TIMEDOUT && end.head_done) return "timed out reading response";
  // curl's own limits on what it holds at once: a request head, a reply line.
  if (is_size_limit(end.code) && !end.head_done) {
    return failure_text(url, "Network Error",
                        end.request_sent ? kReplyHeadTooLarge : "request too large");
  }
  const std::string_view message =
      end.message.empty() ? std::string_view(curl_easy_strerror(end.code)) : end.message;
  switch (end.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure_text(url, "Dns Failed", message);
    case CURLE_COULDNT_CONNECT:
      return failure_text(
          url, "Connection Failed", "Connect error",
          end.os_errno != 0 ? os_error_text(static_cast<int>(end.os_errno)) : std::string(message));
    case CURLE_URL_MALFORMAT:
      return failure_text(url, "Bad URL", message);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      // The scheme was checked before: curl refused a part of the reply that
      // the callbacks passed or never saw, and where it stopped tells which.
      if (end.awaiting_status) return failure_text(url, "Bad Status", message);
      if (!end.head_done) return failure_text(url, "Bad Header", message);
      return failure_text(url, "Network Error", message);
    default:
      if (is_tls_failure(end.code)) {
        return failure_text(url, "Connection Failed", "TLS error", message);
      }
      return failure_text(url, "Network Error", message);
  }
}

}  // namespace veltra
