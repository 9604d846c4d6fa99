// An in-process management server for tests: cpp-httplib on 127.0.0.1 with a
// free port, over HTTP or HTTPS, answering every endpoint under
// /maker/veltra/ with a scripted reply and recording every request it saw.
// Safe to use from the test thread while the server's own threads answer.
// Every reply says "Connection: close": each request comes on a connection
// of its own, and the server never closes one that a client may still use.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/serve.hpp"

namespace veltra::test {

struct SeenRequest {
  std::string method;
  std::string endpoint;  // the path after /maker/veltra/
  std::string target;    // path and query as sent
  std::string body;
  httplib::Headers headers;
};

struct Reply {
  Reply() = default;
  Reply(int status_code, std::string json, std::string redirect_to = {})
      : status(status_code), body(std::move(json)), location(std::move(redirect_to)) {}

  int status = 200;
  std::string body = "{}";
  std::string location;  // sent as the Location header when not empty
};

/// The TLS versions an HTTPS FakeServer accepts.
enum class TlsVersions {
  kCurrent,     // 1.2 and newer, as a well-kept server
  kTls12Only,   // 1.2 and nothing newer, as an older one
  kLegacyOnly,  // 1.0 and 1.1 only (OpenSSL's security level 0 allows them)
};

class FakeServer {
 public:
  /// Plain HTTP. Throws std::runtime_error when it cannot listen.
  FakeServer();
  /// HTTPS with `cert` and `key` (the server takes its own references, so
  /// they may go after construction), offering `versions`.
  FakeServer(X509* cert, EVP_PKEY* key, TlsVersions versions = TlsVersions::kCurrent);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>", or "https://..." for an HTTPS server.
  std::string base_url() const;

  /// The reply for `endpoint` from now on (default: status 200, body "{}").
  void reply(const std::string& endpoint, Reply reply);
  /// Replies for successive requests to `endpoint`; the last one repeats.
  void replies(const std::string& endpoint, std::vector<Reply> replies);

  std::vector<SeenRequest> requests() const;
  /// How many requests to `endpoint` arrived, including forgotten ones.
  size_t count(const std::string& endpoint) const;
  /// Drops the record of the requests seen so far (counts stay).
  void forget();
  std::vector<SeenRequest> requests_to(const std::string& endpoint) const;
  /// Waits until `count` requests to `endpoint` have been seen.
  bool wait_for(const std::string& endpoint, size_t count,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  /// Routes every request to answer() and serves on a new thread.
  void start();
  void answer(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  const char* scheme_ = "http";
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Reply>> replies_;  // guarded by mutex_
  std::vector<SeenRequest> seen_;                      // guarded by mutex_
  std::map<std::string, size_t> counts_;               // guarded by mutex_
};

}  // namespace veltra::test
