/*
 * Runs an httplib server on a background thread and passes each GET and POST to answer(), which
 * records the request and sends the scripted reply. The constructors choose HTTP or HTTPS and
 * finish the TLS setup before start() binds the port and begins to serve. The test thread scripts
 * and reads through the public methods while handler threads run answer(), so both sides take
 * mutex_ around replies_, counts_ and seen_.
 */
#include "support/fake_server.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

#include "support/test_support.hpp"

namespace veltra::test {

FakeServer::FakeServer() : server_(std::make_unique<httplib::Server>()) {
  start();
}

FakeServer::FakeServer(X509* cert, EVP_PKEY* key, TlsVersions versions)
    : server_(std::make_unique<httplib::SSLServer>(cert, key)), scheme_("https") {
  auto& tls = static_cast<httplib::SSLServer&>(*server_);
  if (!tls.is_valid()) throw std::runtime_error("cannot set up the TLS server");
  SSL_CTX* context = tls.ssl_context();
  bool limited = true;
  if (versions == TlsVersions::kTls12Only) {
    limited = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1;
  } else if (versions == TlsVersions::kLegacyOnly) {
    SSL_CTX_set_security_level(context, 0);
    limited = SSL_CTX_set_min_proto_version(context, TLS1_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(context, TLS1_1_VERSION) == 1;
  }
  if (!limited) throw std::runtime_error("cannot limit the TLS versions of the server");
  start();
}

void FakeServer::start() {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  };
  server_->set_tcp_nodelay(true);
  // Every reply says "Connection: close" and the connection closes after it,
  // so the server never closes a kept-alive connection on its own (as it
  // would after 5 idle seconds) just as a client sends its next request on
  // it: that request would fail, as it must (it was written and may have
  // been read), and the test with it.
  server_->set_keep_alive_max_count(1);
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  // Binding comes before the thread starts, so port_ is final and base_url() is usable once the
  // constructor returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the fake server");
  thread_ = serve_in_background(*server_);
}

FakeServer::~FakeServer() {
  // stop() makes the serving thread return; without it the join would wait forever.
  server_->stop();
  thread_.join();
}

std::string FakeServer::base_url() const {
  return std::string(scheme_) + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::reply(const std::string& endpoint, Reply reply) {
  replies(endpoint, {reply});
}

void FakeServer::replies(const std::string& endpoint, std::vector<Reply> replies) {
  std::scoped_lock lock(mutex_);
  // Replaces what was left of the earlier script instead of adding to it; an empty list brings
  // back the default reply.
  replies_[endpoint] = std::move(replies);
}

void FakeServer::answer(const httplib::Request& request, httplib::Response& response) {
  static const std::string kPrefix = "/maker/veltra/";
  SeenRequest seen{request.method, request.path, request.target, request.body, request.headers};
  if (seen.endpoint.starts_with(kPrefix)) seen.endpoint.erase(0, kPrefix.size());
  Reply reply;
  {
    std::scoped_lock lock(mutex_);
    // An endpoint without a script gets an empty queue here, and the default Reply stands.
    auto& queue = replies_[seen.endpoint];
    if (!queue.empty()) {
      reply = queue.front();
      // The last reply stays in the queue: with A and B scripted, three requests get A, B and B.
      if (queue.size() > 1) queue.erase(queue.begin());
    }
    ++counts_[seen.endpoint];
    // Comes last because the move empties seen, whose endpoint is the key above.
    seen_.push_back(std::move(seen));
  }
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  response.set_content(reply.body, "application/json");
}

std::vector<SeenRequest> FakeServer::requests() const {
  std::scoped_lock lock(mutex_);
  return seen_;
}

size_t FakeServer::count(const std::string& endpoint) const {
  std::scoped_lock lock(mutex_);
  const auto found = counts_.find(endpoint);
  return found == counts_.end() ? 0 : found->second;
}

void FakeServer::forget() {
  std::scoped_lock lock(mutex_);
  seen_.clear();
  seen_.shrink_to_fit();
}

std::vector<SeenRequest> FakeServer::requests_to(const std::string& endpoint) const {
  std::vector<SeenRequest> matching;
  // requests() returns a copy, so mutex_ is free again here and moving strings out of the copy
  // leaves seen_ intact.
  for (SeenRequest& request : requests()) {
    if (request.endpoint == endpoint) matching.push_back(std::move(request));
  }
  return matching;
}

bool FakeServer::wait_for(const std::string& endpoint, size_t count,
                          std::chrono::milliseconds deadline) const {
  // Looks at the recorded requests, not at counts_, so those dropped by forget() no longer count
  // here.
  return wait_until([&] { return requests_to(endpoint).size() >= count; }, deadline);
}

}  // namespace veltra::test
