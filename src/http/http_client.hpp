// The agent's HTTP/1.1 client, on libcurl: POST and GET of one URL each,
// redirects followed, every reply examined before it is handed back.
//
// Thread safety: one client is shared by the worker threads; post() and
// get() may be called from any number of threads at once, and two requests
// in flight use two connections. Idle connections are kept for later
// requests.
//
// What goes out: HTTP/1.1 to "http" and "https" URLs only, split, resolved
// and encoded as url.hpp tells, user information dropped; no proxy whatever
// the environment says; "User-Agent: libcurl/<version>", "Accept: */*" and,
// on a POST, "Content-Type: application/json" with Content-Length, and no
// other header: no compression, no login, no cookie. TLS 1.2 or newer,
// verified against the roots the system's libcurl trusts by default.
//
// A request goes out at most once: once any byte of it has been written to
// a connection it is never written to another, whatever that connection
// does next. 301/302/303 repeat it as a GET without body, 307/308 repeat a
// GET (a POST is not repeated: that reply is the result); the fifth
// redirect in a row fails it. One time limit covers the whole request,
// every hop included.
//
// What is taken: a reply head (status lines, interim replies, headers and
// the trailers of a chunked body) of kMaxReplyHeadBytes at most, read as
// reply_head.hpp tells, and a body of kMaxReplyBodyBytes at most
// (http_reply.hpp); past either
// the request fails at once, on every libcurl.
//
// Failures come back as the error text of the Result, fit to stand in one
// log line (every URL and quoted Location cut to 1024 bytes, then escaped
// by escape_for_log()):
//   "<url>: status code <N>[ (redirected from <first url>)]" for status >= 400
//   "<url>: <kind>[: <detail>][: <cause>]" for everything else, with <kind>
//     one of "Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed",
//     "Too Many Redirects", "Bad Status", "Bad Header", "Network Error"
//     ("<url>: " left out when the URL text itself cannot be parsed)
//   "timed out reading response" when the limit runs out while the body of
//     a reply whose head has arrived is being read
// The client's own details within "Network Error": "Empty reply from
// server", "reply cut off before the end of its headers", "reply too
// large: body over 10485760 bytes", "reply head too large", "request too
// large". A failed request leaves nothing behind. Only memory running out
// throws (std::bad_alloc), or, inside one of libcurl's callbacks, ends the
// process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/http_reply.hpp"

namespace veltra {

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};

  /// `time_limit` bounds each whole request and each connection attempt.
  /// Needs curl_global_init() to have run (main() does it before any thread).
  explicit HttpClient(std::chrono::milliseconds time_limit = kDefaultTimeLimit);
  /// Closes the idle connections. No request may be in flight.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Both give a reply that counts as a result: status below 400, or a 3xx
  // that is not followed (one without Location, or whose status and method
  // are not followed), and for a 3xx its Location. Every 3xx is a hop: the
  // fifth in a row fails the request, and so does a Location that cannot be
  // resolved, whatever the status.

  /// POSTs `body` with "Content-Type: application/json" and reads the reply
  /// body. Blocks the calling thread for up to the time limit.
  Result<HttpReply> post(const std::string& url, const std::string& body);

  /// GETs `url`. With `read_body` false the body is dropped once the status
  /// and headers have arrived: it is passed over as it comes, so that the
  /// connection can carry the next request, but only if it is in whole
  /// within a second and 64 KiB; otherwise the connection is closed there.
  /// Blocks for up to the time limit.
  Result<HttpReply> get(const std::string& url, bool read_body);

 private:
  struct Handles;

  // What post() and get() share; `post_body` is null for a GET.
  Result<HttpReply> send(std::string_view url, const std::string* post_body, bool read_body);

  std::unique_ptr<Handles> handles_;  // the curl handles and what they share
  const std::chrono::milliseconds time_limit_;
};

}  // namespace veltra
