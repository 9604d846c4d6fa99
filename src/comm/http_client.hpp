// The agent's HTTP/1.1 client, on libcurl.
//
// One HttpClient is built per Communicator and shared by the worker threads:
// request() may be called from several threads at once. Idle connections
// wait in a small pool of easy handles under a mutex; a request takes one
// (or makes one), uses it alone and gives it back. No lock is held while a
// request is in flight.
//
// Behaviour: no proxy whatever the environment says, no compression, no
// header of our own beyond "Content-Type: application/json" on a POST, the
// POST body sent with Content-Length, TLS 1.2 or newer with the server
// certificate and host name verified. Redirects are followed by our own loop
// (at most 4 hops). One time limit covers the whole request, every hop
// included. A reply body larger than 10 MiB fails the request.
//
// Failures never throw; they come back as the error text of the Result:
//   "<url>: status code <N>[ (redirected from <first url>)]" for status >= 400
//   "<url>: <kind>[: <detail>][: <cause>]" for everything else
//   "timed out reading response" when the limit runs out while the body is read
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace veltra {

/// A reply that counts as a result: status below 400 (or a 3xx not followed).
struct HttpReply {
  long status = 0;
  std::string url;   // URL of the request that gave this reply
  std::string body;  // empty when the body was not read
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30000};

  /// `time_limit` bounds each whole request and each connection attempt.
  explicit HttpClient(std::chrono::milliseconds time_limit = kDefaultTimeLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// POSTs `body` with "Content-Type: application/json" and reads the reply body.
  Result<HttpReply> post(const std::string& url, const std::string& body);

  /// GETs `url`. With `read_body` false the body is dropped unread once the
  /// status and headers have arrived.
  Result<HttpReply> get(const std::string& url, bool read_body);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  const std::chrono::milliseconds time_limit_;
};

/// `value` with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX
/// (upper-case hex digits), for use as one query component.
std::string encode_query_component(std::string_view value);

}  // namespace veltra
