#include "comm/http_client.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "comm/libcurl_compat.hpp"
#include "comm/system_trust.hpp"

// Every libcurl function, option, info and flag used here is older than
// 7.77.0, the system libcurl of macOS 12, except where libcurl_compat.hpp picks
// a newer one at run time; docs/libcurl.md lists each with the version that
// added it, and the Mac build check holds the binary's imports to that list.

namespace veltra {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The fifth redirect in a row fails the request, so at most 4 are followed.
constexpr int kMaxRedirects = 5;
// Idle easy handles (each with its open connections) kept for later requests.
constexpr std::size_t kMaxIdleHandles = 4;
// Longest excerpt of a bad reply line quoted in an error text.
constexpr std::size_t kMaxQuotedBytes = 80;
// Longest part of a URL (or a Location) shown in an error text.
constexpr std::size_t kMaxShownUrlBytes = 1024;
// The detail of a reply that ended before the end of its headers.
constexpr const char* kHeadCutShort = "reply cut off before the end of its headers";

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct TextCleanup {
  void operator()(char* text) const { curl_free(text); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using CurlText = std::unique_ptr<char, TextCleanup>;

struct Exchange;

/// A curl easy handle, the buffer it writes its error messages into and the
/// sockets of its connections. Between requests it keeps its connections
/// open for reuse.
struct Easy {
  // The exchange in progress, null between requests.
  Exchange* exchange = nullptr;
  // Every socket the handle has open. Declared before the handle, so it is
  // still there while the handle closes its connections on the way out.
  std::vector<curl_socket_t> sockets;
  std::unique_ptr<CURL, EasyCleanup> curl{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};

  /// Whether one of its idle connections has something to read: the end of
  /// the stream, a reset, a TLS close_notify or stray bytes. None can carry
  /// a request, but libcurl (7.88 among others) takes a connection whose
  /// server sent a close_notify before its FIN for alive, and would write
  /// the next request to it.
  bool has_spoilt_connection() const {
    std::vector<pollfd> polled;
    for (const curl_socket_t socket : sockets) polled.push_back({socket, POLLIN, 0});
    return ::poll(polled.data(), polled.size(), 0) != 0;
  }
};

/// A URL held by curl's URL API, and its normalised text.
struct Url {
  std::unique_ptr<CURLU, UrlCleanup> handle;
  std::string text;
};

// ---------------------------------------------------------------------------
// Error texts

/// A URL (or a Location) as an error text shows it: at most its first
/// kMaxShownUrlBytes bytes, cut between characters and followed by "…" when
/// anything was cut. Cut before the text is escaped, so a long one from the
/// server cannot make a long log line.
std::string shown_url(std::string_view url) {
  return shorten(url, kMaxShownUrlBytes);
}

/// "<url>: <kind>[: <detail>][: <cause>]", the URL left out when empty.
std::string failure_text(const std::string& url, std::string_view kind,
                         std::string_view detail = {}, std::string_view cause = {}) {
  std::string text = url.empty() ? std::string() : shown_url(url) + ": ";
  text += kind;
  if (!detail.empty()) text.append(": ").append(detail);
  if (!cause.empty()) text.append(": ").append(cause);
  return text;
}

std::string status_failure(const std::string& url, long status, const std::string* first_url) {
  std::string text = shown_url(url) + ": status code " + std::to_string(status);
  if (first_url != nullptr) text += " (redirected from " + shown_url(*first_url) + ")";
  return text;
}

/// Built without allocating, for when memory has run out.
Error out_of_memory_error() noexcept {
  try {
    return Error{"Network Error: out of memory"};
  } catch (...) {
    return Error{};
  }
}

/// A line from the server made safe to quote: control and non-ASCII bytes
/// become "?", and it is cut short.
std::string quoted_line(std::string_view line) {
  std::string text = "\"";
  for (std::size_t i = 0; i < line.size() && i < kMaxQuotedBytes; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    text += byte >= 0x20 && byte < 0x7f ? line[i] : '?';
  }
  if (line.size() > kMaxQuotedBytes) text += "...";
  return text + "\"";
}

// ---------------------------------------------------------------------------
// URLs

// Resolving a Location and encoding a request target are done here, over the
// parts of the URL, because curl's URL API does both differently from one
// version to the next (fragment-only and empty references, which bytes it
// encodes and in which case). curl only checks the finished absolute URL and
// holds it for the transfer, so what is sent is the same on every version.

/// The parts of a URL or relative reference that a request uses (RFC 3986,
/// appendix B). The fragment is dropped: it is never sent.
struct UrlParts {
  std::optional<std::string> scheme;  // in lower case
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void append_escaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

/// `text` (a path or a query) with every byte that may not stand there
/// written as %XX: all but unreserved and reserved characters and a "%" that
/// starts an escape. Escapes already there are kept as written.
std::string encode_target_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool reserved = std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
    const bool escape =
        c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
    if (is_unreserved(c) || reserved || escape) {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

/// The scheme that `text` starts with, if it starts with one and ":".
std::optional<std::string> scheme_of(std::string_view text) {
  const std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || !is_alpha(text[0])) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return scheme;
}

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  text = text.substr(0, text.find('#'));
  parts.scheme = scheme_of(text);
  if (parts.scheme) text.remove_prefix(parts.scheme->size() + 1);
  if (text.starts_with("//")) {
    const std::size_t end = std::min(text.find_first_of("/?", 2), text.size());
    parts.authority = std::string(text.substr(2, end - 2));
    text.remove_prefix(end);
  }
  const std::size_t question = text.find('?');
  parts.path = std::string(text.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(text.substr(question + 1));
  return parts;
}

/// `path` without its "." and ".." segments (RFC 3986, section 5.2.4).
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../") || in.starts_with("./")) {
      in.remove_prefix(in.find('/') + 1);
    } else if (in.starts_with("/./") || in == "/.") {
      in = in.size() == 2 ? "/" : in.substr(2);
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

/// `path` appended to the folder of the base path (RFC 3986, section 5.2.3).
std::string merge_paths(const UrlParts& base, std::string_view path) {
  const std::size_t slash = base.path.rfind('/');
  const std::size_t folder = slash == std::string::npos ? 0 : slash + 1;
  std::string merged = base.authority && base.path.empty() ? "/" : base.path.substr(0, folder);
  merged += path;
  return merged;
}

/// `reference` resolved against `base` (RFC 3986, section 5.2.2).
UrlParts resolve_parts(const UrlParts& base, UrlParts reference) {
  if (!reference.scheme) {
    reference.scheme = base.scheme;
    if (!reference.authority) {
      reference.authority = base.authority;
      if (reference.path.empty()) {
        reference.path = base.path;
        if (!reference.query) reference.query = base.query;
        return reference;
      }
      if (!reference.path.starts_with('/')) reference.path = merge_paths(base, reference.path);
    }
  }
  reference.path = remove_dot_segments(reference.path);
  return reference;
}

/// The URL text of `parts` as it is sent: path and query percent-encoded, the
/// empty path of a URL with a host written "/", an empty query left out.
std::string url_text(const UrlParts& parts) {
  std::string text;
  if (parts.scheme) text.append(*parts.scheme).append(":");
  if (parts.authority) text.append("//").append(*parts.authority);
  text += parts.authority && parts.path.empty() ? "/" : encode_target_part(parts.path);
  if (parts.query && !parts.query->empty())
    text.append("?").append(encode_target_part(*parts.query));
  return text;
}

/// Sets the URL made of `parts` into `url`. Any scheme is accepted here;
/// the caller decides which it can reach.
CURLUcode set_url(Url& url, const UrlParts& parts) {
  url.text = url_text(parts);
  return curl_url_set(url.handle.get(), CURLUPART_URL, url.text.c_str(), CURLU_NON_SUPPORT_SCHEME);
}

bool is_web_scheme(const std::optional<std::string>& scheme) {
  return scheme == "http" || scheme == "https";
}

/// Whether `authority` is there and names a host: not empty once its user
/// information and port are set aside. curl would take "http:///host/x" or
/// "http:/host/x" for a URL of "host", which is not the URL shown.
bool names_a_host(const std::optional<std::string>& authority) {
  if (!authority) return false;
  std::string_view host = *authority;
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  return !host.empty() && !host.starts_with(':') && !host.starts_with("[]");
}

bool has_web_scheme(const Url& url) {
  char* scheme = nullptr;
  if (curl_url_get(url.handle.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
  const CurlText owner(scheme);
  const std::string_view name(scheme);
  return name == "http" || name == "https";
}

/// The URL of a request: parsed, normalised, with an http or https scheme.
/// A missing scheme is an error, never guessed.
Result<Url> request_url(std::string_view text) {
  Url url{std::unique_ptr<CURLU, UrlCleanup>(curl_url()), {}};
  if (!url.handle) return out_of_memory_error();
  UrlParts parts = split_url(text);
  if (is_web_scheme(parts.scheme) && !names_a_host(parts.authority)) {
    return Error{failure_text({}, "Bad URL", url_error_text(CURLUE_NO_HOST))};
  }
  parts.path = remove_dot_segments(parts.path);
  const CURLUcode code = set_url(url, parts);
  if (code == CURLUE_OUT_OF_MEMORY) return out_of_memory_error();
  if (code != CURLUE_OK) return Error{failure_text({}, "Bad URL", url_error_text(code))};
  if (!has_web_scheme(url)) return Error{failure_text(url.text, "Unknown Scheme")};
  return url;
}

/// `location` resolved against `base`, or nothing when it cannot be.
std::optional<Url> resolve(const Url& base, const std::string& location) {
  Url url{std::unique_ptr<CURLU, UrlCleanup>(curl_url()), {}};
  const UrlParts parts = resolve_parts(split_url(base.text), split_url(location));
  if (is_web_scheme(parts.scheme) && !names_a_host(parts.authority)) return std::nullopt;
  if (!url.handle || set_url(url, parts) != CURLUE_OK) return std::nullopt;
  return url;
}

// ---------------------------------------------------------------------------
// TLS state shared by all handles of a client

/// The TLS sessions that every handle of one client may resume (a new
/// connection to a server seen before then skips the full handshake), and
/// which certificates it trusts (system_trust.hpp). Without a share handle, which only lack of
/// memory causes, each handle keeps its own sessions.
class TlsShare {
 public:
  TlsShare() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  TlsShare(const TlsShare&) = delete;
  TlsShare& operator=(const TlsShare&) = delete;

  /// Sets both on a handle that has just been reset.
  CURLcode apply(CURL* curl) const {
    CURLcode code = CURLE_OK;
    if (share_) code = curl_easy_setopt(curl, CURLOPT_SHARE, share_.get());
    if (code == CURLE_OK) code = trust_.apply(curl);
    return code;
  }

 private:
  // libcurl holds the lock of a kind of shared data while it uses it, from
  // whichever thread runs a request.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<TlsShare*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<TlsShare*>(user)->mutexes_[index(data)].unlock();
  }
  // The session cache has a lock of its own; libcurl's bookkeeping of the
  // share handle itself takes the other.
  static std::size_t index(curl_lock_data data) {
    return data == CURL_LOCK_DATA_SSL_SESSION ? 1 : 0;
  }

  std::array<std::mutex, 2> mutexes_;
  const std::unique_ptr<CURLSH, ShareCleanup> share_;
  const SystemTrust trust_;
};

// ---------------------------------------------------------------------------
// One exchange: a request and its reply, without following redirects

/// What the callbacks learn about the reply of one exchange.
struct Exchange {
  bool read_body = true;  // keep the body of a reply below 400
  bool expect_status_line = true;
  long status = 0;
  bool headers_done = false;                  // the headers of a final (not 1xx) reply are in
  std::optional<std::string> location;        // the first Location header
  std::optional<std::string> content_length;  // the first Content-Length header
  std::string body;
  bool body_dropped = false;  // stopped on purpose once the headers were in
  std::optional<std::string> bad_status_line;
  std::optional<std::string> bad_header_line;
  bool too_large = false;
  bool out_of_memory = false;
  bool request_sent = false;    // some of the request has gone out on a connection
  bool resend_refused = false;  // curl wanted to send it again on a new connection
};

bool is_token_char(char c) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || is_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Visible characters, spaces, tabs and non-ASCII bytes; no other control.
bool is_field_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

/// The status of "HTTP/1.x NNN[ reason]", or 0 when the line is malformed.
long parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !is_digit(line[7]) || line[8] != ' ' ||
      line[9] < '1' || line[9] > '9' || !is_digit(line[10]) || !is_digit(line[11])) {
    return 0;
  }
  if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) return 0;
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_token_char(line[i])) return false;
  }
  return is_field_text(line.substr(colon + 1));
}

/// Whether header name `name` is `lower_name`, compared without regard to case.
bool is_named(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != lower_name[i]) return false;
  }
  return true;
}

bool is_number(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// Takes one reply line, without its line end; false stops the transfer.
/// curl passes every status line (1xx ones included), header line, the blank
/// line after the headers and any trailer lines of a chunked body.
bool take_header_line(Exchange& exchange, std::string_view line) {
  if (exchange.expect_status_line) {
    exchange.status = parse_status_line(line);
    if (exchange.status == 0) {
      exchange.bad_status_line = quoted_line(line);
      return false;
    }
    exchange.expect_status_line = false;
    exchange.location.reset();
    exchange.content_length.reset();
    return true;
  }
  if (line.empty()) {
    if (exchange.headers_done) return true;  // the end of the trailers
    if (exchange.status < 200) {
      exchange.expect_status_line = true;  // an interim reply; the real one follows
      return true;
    }
    exchange.headers_done = true;
    if (exchange.read_body && exchange.status < 400) return true;
    // Nothing in the body is needed: stop here rather than wait for it.
    exchange.body_dropped = true;
    return false;
  }
  if (!is_header_line(line)) {
    exchange.bad_header_line = quoted_line(line);
    return false;
  }
  if (exchange.headers_done) return true;  // a trailer
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (is_named(name, "location") && !exchange.location) exchange.location = std::string(value);
  if (is_named(name, "content-length")) {
    // Two lengths that disagree leave the end of the body in doubt.
    if (!is_number(value) || (exchange.content_length && *exchange.content_length != value)) {
      exchange.bad_header_line = quoted_line(line);
      return false;
    }
    exchange.content_length = std::string(value);
  }
  return true;
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  try {
    return take_header_line(exchange, line) ? length : 0;
  } catch (...) {
    exchange.out_of_memory = true;
    return 0;
  }
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  if (length > HttpClient::kMaxBodyBytes - exchange.body.size()) {
    exchange.too_large = true;
    return 0;
  }
  try {
    // A body past 64 KiB gets the whole cap at once: the allocator maps a
    // block this large from the system, which backs only the pages written,
    // and the body is never copied again as it grows. Smaller bodies, nearly
    // all, grow in the heap and cost no mapping per request.
    constexpr size_t kHeapBody = 64 * 1024;
    if (exchange.body.size() + length > kHeapBody &&
        exchange.body.capacity() < HttpClient::kMaxBodyBytes) {
      exchange.body.reserve(HttpClient::kMaxBodyBytes);
    }
    exchange.body.append(data, length);
  } catch (...) {
    exchange.out_of_memory = true;
    return 0;
  }
  return length;
}

// curl tells what it writes to a connection through its debug callback.
extern "C" int on_debug(CURL*, curl_infotype type, char*, size_t, void* user) noexcept {
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    static_cast<Exchange*>(user)->request_sent = true;
  }
  return 0;
}

// Called for every socket that curl closes, also after the exchange that
// opened it is over and when the handle is cleaned up.
extern "C" int on_close_socket(void* user, curl_socket_t socket) noexcept {
  std::vector<curl_socket_t>& sockets = static_cast<Easy*>(user)->sockets;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

// Called for every new connection, before it connects. When a kept-alive
// connection closes after the request went out on it but before any reply,
// curl sends the request again on a new one. Neither an orderly close nor a
// reset shows that the server left the request unread, so once any byte of
// it has been written the request fails instead. It is written to no other
// connection either: a handle holds one connection per server, and curl
// closes the one that failed before it connects again.
extern "C" int on_new_socket(void* user, curl_socket_t socket, curlsocktype) noexcept {
  auto& easy = *static_cast<Easy*>(user);
  if (easy.exchange->request_sent) {
    easy.exchange->resend_refused = true;
    return CURL_SOCKOPT_ERROR;
  }
  try {
    easy.sockets.push_back(socket);
  } catch (...) {
    easy.exchange->out_of_memory = true;
    return CURL_SOCKOPT_ERROR;
  }
  return CURL_SOCKOPT_OK;
}

/// What a request sends on one exchange.
struct Outgoing {
  const Url* url = nullptr;
  const TlsShare* tls = nullptr;
  const std::string* post_body = nullptr;  // null for a GET
  curl_slist* headers = nullptr;
  milliseconds time_left{0};
  milliseconds connect_limit{0};
};

/// "libcurl/<version>" for the libcurl this program runs with: requests
/// carry the HTTP library's own name, nothing naming the agent.
const char* default_user_agent() {
  static const std::string name =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return name.c_str();
}

/// Sets every option of one exchange on a handle that has just been reset, so
/// nothing of an earlier request carries over.
CURLcode configure(Easy& easy, const Outgoing& out, Exchange& exchange) {
  CURL* curl = easy.curl.get();
  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_CURLU, out.url->handle.get());
  if (code == CURLE_OK) code = allow_web_protocols_only(curl);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROXY, "");  // an empty proxy overrides http_proxy and friends
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (code == CURLE_OK) code = out.tls->apply(curl);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(out.time_left.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(out.connect_limit.count()));
  set(CURLOPT_ERRORBUFFER, easy.error);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  set(CURLOPT_USERAGENT, default_user_agent());
  // The debug callback only runs with VERBOSE on; it writes nothing anywhere.
  set(CURLOPT_VERBOSE, 1L);
  set(CURLOPT_DEBUGFUNCTION, on_debug);
  set(CURLOPT_DEBUGDATA, static_cast<void*>(&exchange));
  set(CURLOPT_SOCKOPTFUNCTION, on_new_socket);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(&easy));
  set(CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&easy));
  set(CURLOPT_HTTPHEADER, out.headers);
  if (out.post_body != nullptr) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(out.post_body->size()));
    set(CURLOPT_POSTFIELDS, out.post_body->data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  return code;
}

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

/// The error text of an exchange that did not give a usable reply.
std::string exchange_failure(const std::string& url, const Exchange& exchange, CURLcode code,
                             std::string_view message, long os_errno) {
  if (exchange.bad_status_line) {
    return failure_text(url, "Bad Status", "malformed status line", *exchange.bad_status_line);
  }
  if (exchange.bad_header_line) {
    return failure_text(url, "Bad Header", "malformed header line", *exchange.bad_header_line);
  }
  if (exchange.too_large) {
    return failure_text(url, "Network Error", "reply too large",
                        "body over " + std::to_string(HttpClient::kMaxBodyBytes) + " bytes");
  }
  if (exchange.out_of_memory) return out_of_memory_error().text;
  // What a new connection closed without a reply gives, too.
  if (exchange.resend_refused) return failure_text(url, "Network Error", "Empty reply from server");
  // curl takes a reply that ends after its status line, before the blank
  // line that ends its headers, for a whole reply (or one whose body is
  // short, when a length came with it).
  const bool ended = code == CURLE_OK || code == CURLE_PARTIAL_FILE;
  if (ended && !exchange.headers_done) return failure_text(url, "Network Error", kHeadCutShort);
  if (code == CURLE_OPERATION_TIMEDOUT && exchange.headers_done) {
    return "timed out reading response";
  }
  if (message.empty()) message = curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return failure_text(url, "Dns Failed", message);
    case CURLE_COULDNT_CONNECT:
      return failure_text(url, "Connection Failed", "Connect error",
                          os_errno != 0 ? os_error_text(static_cast<int>(os_errno)) : message);
    case CURLE_URL_MALFORMAT:
      return failure_text(url, "Bad URL", message);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      // The scheme was checked before: curl refused a part of the reply that
      // the callbacks passed or never saw, and where it stopped tells which.
      if (exchange.expect_status_line) return failure_text(url, "Bad Status", message);
      if (!exchange.headers_done) return failure_text(url, "Bad Header", message);
      return failure_text(url, "Network Error", message);
    case CURLE_OUT_OF_MEMORY:
      return out_of_memory_error().text;
    default:
      if (is_tls_failure(code)) return failure_text(url, "Connection Failed", "TLS error", message);
      return failure_text(url, "Network Error", message);
  }
}

/// The status, Location and body of one reply.
struct Hop {
  long status = 0;
  std::optional<std::string> location;
  std::string body;
};

/// Sends one request on `easy` and waits for its reply (or its headers, when
/// the body is not needed). Leaves `easy` reset.
Result<Hop> exchange_once(Easy& easy, const Outgoing& out, bool read_body) {
  if (out.time_left <= milliseconds(0)) {
    return Error{
        failure_text(out.url->text, "Network Error", curl_easy_strerror(CURLE_OPERATION_TIMEDOUT))};
  }
  Exchange exchange;
  exchange.read_body = read_body;
  easy.error[0] = '\0';
  CURLcode code = configure(easy, out, exchange);
  if (code == CURLE_OK) {
    easy.exchange = &exchange;
    code = curl_easy_perform(easy.curl.get());
    easy.exchange = nullptr;
  }
  long os_errno = 0;
  curl_easy_getinfo(easy.curl.get(), CURLINFO_OS_ERRNO, &os_errno);
  const std::string message = easy.error;
  curl_easy_reset(easy.curl.get());

  const bool whole = code == CURLE_OK && exchange.headers_done;
  if (!whole && !exchange.body_dropped) {
    return Error{exchange_failure(out.url->text, exchange, code, message, os_errno)};
  }
  return Hop{exchange.status, std::move(exchange.location), std::move(exchange.body)};
}

HeaderList json_headers() {
  HeaderList list(curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!list) return list;
  // An empty value stops curl from sending "Expect: 100-continue" for larger bodies.
  curl_slist* longer = curl_slist_append(list.get(), "Expect:");
  if (longer == nullptr) return nullptr;
  list.release();
  return HeaderList(longer);
}

bool is_redirect(long status) {
  return status >= 300 && status <= 398;
}

/// Runs a request and the redirects it may follow: 301/302/303 repeat it as
/// a GET without body, 307/308 repeat a GET unchanged, anything else ends it.
Result<HttpReply> follow_redirects(Easy& easy, Url url, Outgoing out, bool read_body,
                                   Clock::time_point deadline) {
  const std::string first_url = url.text;
  for (int followed = 0;; ++followed) {
    out.url = &url;
    out.time_left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    Result<Hop> hop = exchange_once(easy, out, read_body);
    if (!hop) return Error{hop.error()};
    const long status = hop->status;
    if (status >= 400) {
      return Error{status_failure(url.text, status, followed > 0 ? &first_url : nullptr)};
    }
    HttpReply reply{status, url.text, std::move(hop->body)};
    if (!is_redirect(status)) return reply;
    if (followed + 1 >= kMaxRedirects) {
      return Error{failure_text(url.text, "Too Many Redirects",
                                "reached max redirects (" + std::to_string(kMaxRedirects) + ")")};
    }
    if (!hop->location) return reply;
    std::optional<Url> next = resolve(url, *hop->location);
    if (!next) {
      return Error{
          failure_text(url.text, "Bad URL", "Bad redirection: " + shown_url(*hop->location))};
    }
    if (status == 301 || status == 302 || status == 303) {
      out.post_body = nullptr;
    } else if ((status != 307 && status != 308) || out.post_body != nullptr) {
      return reply;
    }
    if (!has_web_scheme(*next)) return Error{failure_text(next->text, "Unknown Scheme")};
    url = std::move(*next);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The client

struct HttpClient::Pool {
  // Declared before the handles, so that it outlives them: a share handle
  // cannot be freed while a handle still uses it.
  TlsShare tls;
  std::mutex mutex;
  std::vector<std::unique_ptr<Easy>> idle;  // guarded by mutex

  Pool() { idle.reserve(kMaxIdleHandles); }

  /// An idle handle whose connections can carry a request, or a new one;
  /// null when curl cannot make one. A handle with a connection that the
  /// server has closed (or that holds anything to read) is closed instead:
  /// a request written to such a connection could not be sent again.
  std::unique_ptr<Easy> take() {
    std::unique_ptr<Easy> easy;
    {
      std::scoped_lock lock(mutex);
      if (!idle.empty()) {
        easy = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (easy && !easy->has_spoilt_connection()) return easy;
    easy = std::make_unique<Easy>();
    return easy->curl ? std::move(easy) : nullptr;
  }

  /// Keeps `easy` for a later request, or closes it when enough wait already.
  void give_back(std::unique_ptr<Easy> easy) {
    {
      std::scoped_lock lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(std::move(easy));
        return;
      }
    }
    easy.reset();  // closing its connections may take a moment: not under the lock
  }
};

struct HttpClient::Request {
  std::string_view url;
  const std::string* post_body = nullptr;  // null for a GET
  bool read_body = true;
};

HttpClient::HttpClient(std::chrono::milliseconds time_limit)
    : pool_(std::make_unique<Pool>()), time_limit_(time_limit) {}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::post(const std::string& url, const std::string& body) {
  return send(Request{url, &body, true});
}

Result<HttpReply> HttpClient::get(const std::string& url, bool read_body) {
  return send(Request{url, nullptr, read_body});
}

Result<HttpReply> HttpClient::send(const Request& request) {
  try {
    const Clock::time_point deadline = Clock::now() + time_limit_;
    Result<Url> url = request_url(request.url);
    if (!url) return Error{url.error()};
    // A POST keeps its Content-Type when a redirect turns it into a GET.
    HeaderList headers;
    if (request.post_body != nullptr) {
      headers = json_headers();
      if (!headers) return out_of_memory_error();
    }
    std::unique_ptr<Easy> easy = pool_->take();
    if (!easy) return out_of_memory_error();
    const Outgoing out{.tls = &pool_->tls,
                       .post_body = request.post_body,
                       .headers = headers.get(),
                       .connect_limit = time_limit_};
    Result<HttpReply> reply =
        follow_redirects(*easy, std::move(url.value()), out, request.read_body, deadline);
    pool_->give_back(std::move(easy));
    // The text may quote the server: a Location, a name from its certificate.
    if (!reply) return Error{escape_for_log(reply.error())};
    return reply;
  } catch (...) {
    return out_of_memory_error();
  }
}

std::string encode_query_component(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace veltra
