// The agent's HTTP/1.1 client, on libcurl.
//
// One HttpClient is built per Communicator and shared by the worker threads:
// post() and get() may be called from several threads at once. Idle
// connections stay with their curl easy handles, which wait in a small pool
// under a mutex (easy_pool.hpp); a request takes one (or makes one), uses it
// alone for all its hops and gives it back. No lock is held while a request is in flight,
// so two requests at once use two connections. All handles share one cache
// of TLS sessions and one set of trusted roots (tls_share.hpp).
//
// A request goes out at most once. Once any byte of it has been written to
// a connection it is never written to another, whatever happens to that
// connection afterwards (an orderly close, a reset, a TLS alert): neither
// shows whether the server read the request. Without a byte of reply it
// fails as a new connection closed without a reply does ("<url>: Network
// Error: Empty reply from server"). A request none of whose bytes was
// written (the connection failed before) may still go out on a new one.
// Before a request, a kept-alive connection with anything to read (the
// server's FIN, reset or TLS close_notify) is closed rather than used. What
// remains is the moment when a server closes an idle connection just as a
// request goes out on it: that one request fails, and the next attempt
// (the worker's next cycle) goes out on a new connection.
//
// Behaviour: HTTP/1.1 only; "http" and "https" only; no proxy whatever the
// environment says; no compression asked for; "User-Agent: libcurl/<version>"
// with the version of the libcurl in use, the HTTP library's own name and
// nothing naming the agent; no other header of our own beyond
// "Content-Type: application/json" on a POST; the POST body sent with
// Content-Length, never chunked, without "Expect: 100-continue"; TLS 1.2 or
// newer with the server certificate and host name verified against the
// roots the system's libcurl trusts by default, no client certificate.
//
// URLs are split, resolved and encoded as url.hpp tells; a missing scheme
// is an error (never guessed), and so is an "http" or "https" URL without a
// host, and a URL with port 0 ("Bad URL: Port number was not a decimal
// number between 0 and 65535", whichever libcurl runs). A Location that
// resolves to such a URL cannot be resolved, and nothing is sent for that
// hop. The URL in a reply and in every error text
// is the URL as it was sent.
//
// A reply's status line and header lines are read as reply_head.hpp tells;
// a line it refuses fails the request with its text.
//
// Redirects are followed by our own loop: 301/302/303 repeat the request as
// a GET without body, 307/308 repeat a GET unchanged (a POST is not
// repeated: that reply is the result), other 3xx replies are the result; a
// fifth redirect in a row fails the request. One time limit covers the whole
// request, every hop included, and also bounds each connection attempt. A
// reply body over 10 MiB fails the request; a body past 64 KiB gets a buffer
// of that size at once, of which the system backs only what is written. A
// reply head over 200 KiB (status lines, interim replies, header lines and
// the trailers of a chunked body, line ends included) fails the request as
// soon as it passes that bound, on every libcurl: libcurl 7.83 and later
// keep a copy of every head and trailer line while the handle lives, the
// libcurl of macOS 12 has no bound of its own, and later ones bound the head
// (300 KiB) but not the trailers. A handle whose exchange failed in transit
// is closed rather than kept, so that what curl held of the reply is given
// back with the request.
//
// Failures come back as the error text of the Result; only memory running
// out throws (std::bad_alloc), or, inside one of libcurl's callbacks, ends
// the process. The texts:
//   "<url>: status code <N>[ (redirected from <first url>)]" for status >= 400
//   "<url>: <kind>[: <detail>][: <cause>]" for everything else, with <kind>
//     one of "Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed",
//     "Too Many Redirects", "Bad Status", "Bad Header", "Network Error"
//     ("<url>: " is left out when the URL text itself cannot be parsed)
//   "timed out reading response" when the limit runs out while the body of a
//     reply whose headers have arrived is being read
// Details of our own within "Network Error": "Empty reply from server" (no
// byte of reply, also when the request was written to a kept-alive
// connection that then closed), "reply cut off before the end of its
// headers" (the connection ended after the status line but before the blank
// line that ends the headers: nothing of such a reply is taken), "reply too
// large: body over 10485760 bytes", "reply head too large" (past the
// client's bound on the head, or a line past curl's own limit of 100 KiB),
// "request too large" (a request head past curl's limit of 1 MiB).
// Each text is fit to stand in one log line: every URL in it, and a quoted
// Location, is cut to its first 1024 bytes (between characters, "…" added
// when anything was cut) and then escaped by escape_for_log(), as is what
// it quotes from the server (a name from its certificate), so a text is a
// few KiB at most whatever the server sends.
// A failed request leaves nothing behind; the next one starts afresh.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/http_reply.hpp"
#include "http/url.hpp"  // for callers that build a query: encode_query_component()

namespace veltra {

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};
  /// Reply bodies longer than this fail the request.
  static constexpr std::size_t kMaxBodyBytes = 10 * 1024 * 1024;
  /// Replies whose head and trailers are longer than this fail the request.
  /// Below curl's own 300 KiB less its 100 KiB line limit, so that this
  /// bound is always the one met first.
  static constexpr std::size_t kMaxHeadBytes = 200 * 1024;

  /// `time_limit` bounds each whole request and each connection attempt.
  /// Needs curl_global_init() to have run (main() does it before any thread).
  explicit HttpClient(std::chrono::milliseconds time_limit = kDefaultTimeLimit);
  /// Closes the idle connections. No request may be in flight.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Both give a reply that counts as a result: status below 400 (or a 3xx
  // not followed), with the URL it came from and, for a 3xx, its Location.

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
  struct Pool;
  struct Request;

  Result<HttpReply> send(const Request& request);

  std::unique_ptr<Pool> pool_;
  const std::chrono::milliseconds time_limit_;
};

}  // namespace veltra
