/*
 * Runs an httplib server on a background thread and answers each request from a table that tests
 * may change meanwhile. A request passes through answer(), which first has record() count it under
 * its endpoint and then has take_answer() choose a reply or handler. The tables and tallies are
 * shared between the server's threads and the callers under mutex_, and record() wakes the callers
 * blocked in wait_for().
 */
#include "kit/http_server.hpp"

#include <openssl/ssl.h>

#include <stdexcept>

#include "kit/serve.hpp"

namespace veltra::test {

// Versions are limited before start(), so no connection is accepted under wider limits. The thread
// starts as the last step, so a throw before it leaves no running thread behind.
HttpServer::HttpServer(ServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    auto tls = std::make_unique<httplib::SSLServer>(options_.tls->cert, options_.tls->key);
    if (!tls->is_valid()) throw std::runtime_error("cannot set up the TLS server");
    server_ = std::move(tls);
    limit_versions(options_.tls->versions);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  start();
}

// stop() makes the listening loop return, which join() needs. Both happen before any member is
// destroyed, because the handlers use them until then.
HttpServer::~HttpServer() {
  server_->stop();
  thread_.join();
}

// The cast holds only for a server built with TLS, so the constructor calls this in that branch
// alone. kCurrent changes nothing and leaves the context as httplib set it up.
void HttpServer::limit_versions(TlsVersions versions) {
  SSL_CTX* context = static_cast<httplib::SSLServer&>(*server_).ssl_context();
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
}

void HttpServer::start() {
  server_->set_tcp_nodelay(true);
  if (options_.keep_alive) {
    // httplib would close a connection after five requests.
    server_->set_keep_alive_max_count(1'000'000);
    server_->set_keep_alive_timeout(60);
  } else {
    server_->set_keep_alive_max_count(1);
  }
  // The only routes: answer() records every request before it answers.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    answer(request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // Binding on this thread means port_ is set before the server thread exists, so it can be read
  // without the lock.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server to 127.0.0.1");
  thread_ = serve_in_background(*server_);
}

std::string HttpServer::base_url() const {
  return (options_.tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
}

std::string HttpServer::url(const std::string& path) const {
  return base_url() + path;
}

std::string HttpServer::endpoint_url(const std::string& endpoint) const {
  return base_url() + options_.base_path + endpoint;
}

// A list of one never runs out, since take_answer() keeps the last reply.
void HttpServer::reply(const std::string& endpoint, Reply reply) {
  replies(endpoint, {reply});
}

// Replaces a handler or any replies still left. An empty list answers with the default Reply, not
// through handle_others().
void HttpServer::replies(const std::string& endpoint, std::vector<Reply> replies) {
  std::scoped_lock lock(mutex_);
  answers_[endpoint] = std::move(replies);
}

void HttpServer::handle(const std::string& endpoint, Handler handler) {
  std::scoped_lock lock(mutex_);
  answers_[endpoint] = std::move(handler);
}

void HttpServer::handle_others(Handler handler) {
  std::scoped_lock lock(mutex_);
  others_ = std::move(handler);
}

void HttpServer::answer(const httplib::Request& request, httplib::Response& response) {
  // record() runs first, as the argument. The answer is a copy, so a handler may replace the entry
  // for its own endpoint while it runs.
  const std::variant<Reply, Handler> answer = take_answer(record(request));
  if (const Handler* handler = std::get_if<Handler>(&answer)) {
    (*handler)(request, response);
    return;
  }
  const Reply& reply = std::get<Reply>(answer);
  response.status = reply.status;
  if (!reply.location.empty()) response.set_header("Location", reply.location);
  response.set_content(reply.body, "application/json");
}

std::string HttpServer::record(const httplib::Request& request) {
  std::string endpoint = request.path;
  if (!options_.base_path.empty() && endpoint.starts_with(options_.base_path)) {
    endpoint.erase(0, options_.base_path.size());
  }
  // Taken before the lock, so time spent waiting for it does not count as arrival time.
  const Clock::time_point now = Clock::now();
  {
    std::scoped_lock lock(mutex_);
    Tally& tally = tallies_[endpoint];
    // The old count is 0 only for the first request, so later ones leave `first` alone.
    if (tally.requests++ == 0) tally.first = now;
    ++total_;
    if (options_.keep_alive) peer_ports_.insert(request.remote_port);
    if (options_.keep_records) {
      seen_.push_back({request.method, endpoint, request.target, request.body, request.headers,
                       request.remote_port});
    }
  }
  // Wakes all waiters because each may wait for a different endpoint or count. The lock is already
  // released, so they can take it at once.
  changed_.notify_all();
  return endpoint;
}

std::variant<Reply, HttpServer::Handler> HttpServer::take_answer(const std::string& endpoint) {
  std::scoped_lock lock(mutex_);
  const auto found = answers_.find(endpoint);
  if (found == answers_.end()) {
    if (others_) return others_;
    return Reply();
  }
  if (const Handler* handler = std::get_if<Handler>(&found->second)) return *handler;
  auto& queue = std::get<std::vector<Reply>>(found->second);
  if (queue.empty()) return Reply();
  Reply reply = queue.front();
  // With replies A and B, the first request takes A and removes it; the second and all later ones
  // get B. The lock keeps two simultaneous requests from both taking A.
  if (queue.size() > 1) queue.erase(queue.begin());
  return reply;
}

std::vector<SeenRequest> HttpServer::requests() const {
  std::scoped_lock lock(mutex_);
  return seen_;
}

std::vector<SeenRequest> HttpServer::requests_to(const std::string& endpoint) const {
  std::scoped_lock lock(mutex_);
  std::vector<SeenRequest> matching;
  for (const SeenRequest& request : seen_) {
    if (request.endpoint == endpoint) matching.push_back(request);
  }
  return matching;
}

void HttpServer::forget() {
  std::scoped_lock lock(mutex_);
  seen_.clear();
  // clear() keeps the vector's capacity; this asks for the memory back after long runs.
  seen_.shrink_to_fit();
}

size_t HttpServer::count(const std::string& endpoint) const {
  std::scoped_lock lock(mutex_);
  const auto found = tallies_.find(endpoint);
  // A lookup with [] would add an entry for an endpoint that was never requested, which counts()
  // would then list.
  return found == tallies_.end() ? 0 : found->second.requests;
}

std::map<std::string, size_t> HttpServer::counts() const {
  std::scoped_lock lock(mutex_);
  std::map<std::string, size_t> counts;
  for (const auto& [endpoint, tally] : tallies_) counts[endpoint] = tally.requests;
  return counts;
}

size_t HttpServer::total_count() const {
  std::scoped_lock lock(mutex_);
  return total_;
}

// Three requests over one kept-alive connection count as 1; without keep-alive they count as 3.
size_t HttpServer::connections() const {
  std::scoped_lock lock(mutex_);
  // Without keep-alive a connection carries one request, and a set of
  // ports would only grow.
  return options_.keep_alive ? peer_ports_.size() : total_;
}

std::optional<HttpServer::Clock::time_point> HttpServer::first_arrival(
    const std::string& endpoint) const {
  std::scoped_lock lock(mutex_);
  const auto found = tallies_.find(endpoint);
  if (found == tallies_.end()) return std::nullopt;
  // Read from the tally, not from seen_, so it survives forget() and works without keep_records.
  return found->second.first;
}

bool HttpServer::wait_for(const std::string& endpoint, size_t count,
                          std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so requests that arrived earlier count. It uses
  // >= because several may arrive before this thread wakes.
  return changed_.wait_for(lock, deadline, [&] {
    const auto found = tallies_.find(endpoint);
    return found != tallies_.end() && found->second.requests >= count;
  });
}

}  // namespace veltra::test
