#include "comm/http_client.hpp"

#include <curl/curl.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "comm/libcurl_compat.hpp"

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
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;
using CurlText = std::unique_ptr<char, TextCleanup>;

/// A curl easy handle and the buffer it writes its error messages into.
/// Between requests it keeps its connections open for reuse.
struct Easy {
  std::unique_ptr<CURL, EasyCleanup> curl{curl_easy_init()};
  char error[CURL_ERROR_SIZE] = {};
};

/// A URL held by curl's URL API, and its normalised text.
struct Url {
  std::unique_ptr<CURLU, UrlCleanup> handle;
  std::string text;
};

// ---------------------------------------------------------------------------
// Error texts

/// "<url>: <kind>[: <detail>][: <cause>]", the URL left out when empty.
std::string failure_text(const std::string& url, std::string_view kind,
                         std::string_view detail = {}, std::string_view cause = {}) {
  std::string text = url.empty() ? std::string() : url + ": ";
  text += kind;
  if (!detail.empty()) text.append(": ").append(detail);
  if (!cause.empty()) text.append(": ").append(cause);
  return text;
}

std::string status_failure(const std::string& url, long status, const std::string* first_url) {
  std::string text = url + ": status code " + std::to_string(status);
  if (first_url != nullptr) text += " (redirected from " + *first_url + ")";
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

// curl's URL API percent-encodes non-ASCII bytes, and spaces in a path, but
// writes a space in a query as "+", which a server may read as a literal plus.
// A space can stand nowhere in a URL, so each becomes "%20" beforehand.
std::string encode_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

/// Sets `text` into `url` (relative to what it holds already, if anything)
/// and refreshes its normalised text. Any scheme is accepted here; the
/// caller decides which it can reach.
CURLUcode set_url(Url& url, std::string_view text) {
  const std::string encoded = encode_spaces(text);
  CURLUcode code = curl_url_set(url.handle.get(), CURLUPART_URL, encoded.c_str(),
                                CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return code;
  char* normalised = nullptr;
  code = curl_url_get(url.handle.get(), CURLUPART_URL, &normalised, 0);
  const CurlText owner(normalised);
  if (code == CURLUE_OK) url.text = normalised;
  return code;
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
  const CURLUcode code = set_url(url, text);
  if (code == CURLUE_OUT_OF_MEMORY) return out_of_memory_error();
  if (code != CURLUE_OK) return Error{failure_text({}, "Bad URL", url_error_text(code))};
  if (!has_web_scheme(url)) return Error{failure_text(url.text, "Unknown Scheme")};
  return url;
}

/// `location` resolved against `base`, or nothing when it cannot be.
std::optional<Url> resolve(const Url& base, const std::string& location) {
  Url url{std::unique_ptr<CURLU, UrlCleanup>(curl_url_dup(base.handle.get())), {}};
  if (!url.handle || set_url(url, location) != CURLUE_OK) return std::nullopt;
  return url;
}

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
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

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
    exchange.body.append(data, length);
  } catch (...) {
    exchange.out_of_memory = true;
    return 0;
  }
  return length;
}

/// What a request sends on one exchange.
struct Outgoing {
  const Url* url = nullptr;
  const std::string* post_body = nullptr;  // null for a GET
  curl_slist* headers = nullptr;
  milliseconds time_left{0};
  milliseconds connect_limit{0};
};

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
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(out.time_left.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(out.connect_limit.count()));
  set(CURLOPT_ERRORBUFFER, easy.error);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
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
  if (code == CURLE_OK) code = curl_easy_perform(easy.curl.get());
  long os_errno = 0;
  curl_easy_getinfo(easy.curl.get(), CURLINFO_OS_ERRNO, &os_errno);
  const std::string message = easy.error;
  curl_easy_reset(easy.curl.get());

  const bool clean = code == CURLE_OK && exchange.status != 0;
  if (!clean && !exchange.body_dropped) {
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
      return Error{failure_text(url.text, "Bad URL", "Bad redirection: " + *hop->location)};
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
  std::mutex mutex;
  std::vector<std::unique_ptr<Easy>> idle;  // guarded by mutex

  Pool() { idle.reserve(kMaxIdleHandles); }

  /// An idle handle, or a new one; null when curl cannot make one.
  std::unique_ptr<Easy> take() {
    {
      std::scoped_lock lock(mutex);
      if (!idle.empty()) {
        std::unique_ptr<Easy> easy = std::move(idle.back());
        idle.pop_back();
        return easy;
      }
    }
    auto easy = std::make_unique<Easy>();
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
    const Outgoing out{nullptr, request.post_body, headers.get(), milliseconds(0), time_limit_};
    Result<HttpReply> reply =
        follow_redirects(*easy, std::move(url.value()), out, request.read_body, deadline);
    pool_->give_back(std::move(easy));
    return reply;
  } catch (...) {
    return out_of_memory_error();
  }
}

std::string encode_query_component(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

}  // namespace veltra
