// The HTTP server of the tests and the benchmarks: cpp-httplib on 127.0.0.1
// with a free port, over HTTP or HTTPS, that records and counts every
// request it receives and answers each endpoint with scripted replies or
// with a function of the caller's.
//
// Endpoints: a request's endpoint is its path less the base path given at
// construction ("/maker/veltra/terminalHeartbeat" is "terminalHeartbeat"
// under the base path "/maker/veltra/"); a path outside the base path, or
// any path when there is none, is its own endpoint. Records, counts and
// answers all go by endpoint.
//
// Answers: an endpoint answers with what was last set for it, scripted
// replies (reply, replies) or a handler (handle); an endpoint with neither
// goes to the handler for the others (handle_others), and without one gets
// status 200 and the body "{}". Every request is recorded and counted before
// it is answered, whoever answers it, so a handler sees its own request in
// the counts.
//
// Connections: without keep-alive every reply says "Connection: close" and
// its connection closes after it, so the server never closes a kept-alive
// connection on its own (httplib would after 5 idle seconds) just as a
// client sends its next request on it: that request would fail, as it must
// (it was written and may have been read), and the test with it. With
// keep-alive a connection carries any number of requests and may idle for
// 60 seconds, as on a real server; the destructor then waits for the
// clients to close their idle connections, so end them first.
//
// Thread safety: the server's own threads answer; every member may be
// called from any thread meanwhile. Handlers run on the server's threads
// with no lock held, so they may block and may call the server's members.
//
// Failure behaviour: the constructor throws std::runtime_error when the
// server cannot set up TLS or cannot listen; a handler that throws makes
// httplib answer status 500.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace veltra::test {

/// The TLS versions an HTTPS server accepts.
enum class TlsVersions {
  kCurrent,     // 1.2 and newer, as a well-kept server
  kTls12Only,   // 1.2 and nothing newer, as an older one
  kLegacyOnly,  // 1.0 and 1.1 only (OpenSSL's security level 0 allows them)
};

/// What an HTTPS server presents. The server takes its own references to
/// the certificate and key, so they may go after construction.
struct ServerTls {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  TlsVersions versions = TlsVersions::kCurrent;
};

/// How an HttpServer is set up. (Every member has an initializer, so that
/// GCC's -Wmissing-field-initializers lets a designated initializer name
/// only some.)
struct ServerOptions {
  /// Taken off the front of a path to name its endpoint.
  std::string base_path = "";
  /// None: plain HTTP.
  std::optional<ServerTls> tls = std::nullopt;
  /// False: every reply closes its connection.
  bool keep_alive = false;
  /// False: count the requests without recording them.
  bool keep_records = true;
};

/// One request as the server received it.
struct SeenRequest {
  /// The value of header `name` (in any case), empty when there is none.
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }

  std::string method;
  std::string endpoint;  // the path less the base path
  std::string target;    // path and query as sent
  std::string body;
  httplib::Headers headers;
  int peer_port = -1;  // the client's port: tells the connections apart
};

/// A scripted reply.
struct Reply {
  Reply() = default;
  Reply(int status_code, std::string json, std::string redirect_to = {})
      : status(status_code), body(std::move(json)), location(std::move(redirect_to)) {}

  int status = 200;
  std::string body = "{}";  // sent as application/json
  std::string location;     // sent as the Location header when not empty
};

class HttpServer {
 public:
  using Clock = std::chrono::steady_clock;
  /// Answers one request, as an httplib route does.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// Listens and answers before it returns. Throws std::runtime_error when
  /// it cannot.
  explicit HttpServer(ServerOptions options = {});
  /// Stops answering and joins the server's threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>", or "https://..." for an HTTPS server.
  std::string base_url() const;
  /// base_url() followed by `path`.
  std::string url(const std::string& path) const;
  /// The URL of `endpoint`: base_url(), the base path, `endpoint`.
  std::string endpoint_url(const std::string& endpoint) const;

  /// The reply for `endpoint` from now on.
  void reply(const std::string& endpoint, Reply reply);
  /// Replies for successive requests to `endpoint`; the last one repeats.
  void replies(const std::string& endpoint, std::vector<Reply> replies);
  /// `handler` answers `endpoint` from now on.
  void handle(const std::string& endpoint, Handler handler);
  /// `handler` answers from now on every endpoint that has no answer of its own.
  void handle_others(Handler handler);

  /// The requests recorded since the start or the last forget(), in order
  /// of arrival; none without keep_records.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests_to(const std::string& endpoint) const;
  /// Drops the record of the requests seen so far; counts stay.
  void forget();

  /// How many requests to `endpoint` arrived, forgotten ones included.
  size_t count(const std::string& endpoint) const;
  /// The same for every endpoint at one moment.
  std::map<std::string, size_t> counts() const;
  /// How many requests arrived in all.
  size_t total_count() const;
  /// How many connections carried a request: without keep-alive, one a
  /// request; with it, told apart by the client's port (a port the system
  /// reuses for a later connection counts once).
  size_t connections() const;
  /// When the first request to `endpoint` arrived, if one has.
  std::optional<Clock::time_point> first_arrival(const std::string& endpoint) const;
  /// Waits until `count` requests to `endpoint` have arrived; false when
  /// `deadline` passed first.
  bool wait_for(const std::string& endpoint, size_t count,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  /// Scripted replies, or a handler.
  using Answer = std::variant<std::vector<Reply>, Handler>;
  struct Tally {
    size_t requests = 0;
    Clock::time_point first;
  };

  void limit_versions(TlsVersions versions);
  void start();
  void answer(const httplib::Request& request, httplib::Response& response);
  /// Records and counts `request`; returns its endpoint.
  std::string record(const httplib::Request& request);
  /// The handler or the reply that answers `endpoint` now.
  std::variant<Reply, Handler> take_answer(const std::string& endpoint);

  const ServerOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  // State below is guarded by mutex_; changed_ is signalled with each request.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
  Handler others_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, Tally> tallies_;
  size_t total_ = 0;
  std::set<int> peer_ports_;  // with keep_alive only
};

}  // namespace veltra::test
