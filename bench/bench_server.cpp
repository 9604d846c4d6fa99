#include "bench_server.hpp"

#include <string_view>

#include "kit/serve.hpp"

namespace veltra::bench {
namespace {

constexpr std::string_view kPrefix = "/maker/veltra/";
constexpr const char* kOk = R"({"code":200,"msg":"ok"})";

void reply_json(httplib::Response& response, const std::string& body) {
  response.set_content(body, "application/json");
}

}  // namespace

BenchServer::BenchServer(const Transport& transport) : transport_(transport) {
  if (transport_.tls) {
    server_ = std::make_unique<httplib::SSLServer>(transport_.tls->server_cert(),
                                                   transport_.tls->server_key());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(true);
  // The agent keeps its connection: let it, as a real server with keep-alive
  // would, instead of closing after httplib's default of five requests.
  server_->set_keep_alive_max_count(transport_.keep_alive ? 1'000'000 : 1);
  server_->set_keep_alive_timeout(60);
  install();
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ < 0) return;
  thread_ = test::serve_in_background(*server_);
}

BenchServer::~BenchServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string BenchServer::base_url() const {
  return (transport_.tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
}

Counts BenchServer::counts() const {
  std::scoped_lock lock(mutex_);
  return counts_;
}

std::optional<Clock::time_point> BenchServer::first_heartbeat() const {
  std::scoped_lock lock(mutex_);
  return first_heartbeat_;
}

bool BenchServer::wait_for_reports(std::int64_t reports, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return counts_.reports >= reports; });
}

void BenchServer::install() {
  const std::string prefix(kPrefix);
  server_->Post(prefix + "terminalHeartbeat",
                [this](const httplib::Request&, httplib::Response& response) {
                  const Clock::time_point now = Clock::now();
                  std::int64_t id = 0;
                  {
                    std::scoped_lock lock(mutex_);
                    if (!first_heartbeat_) first_heartbeat_ = now;
                    id = ++counts_.heartbeats;
                  }
                  changed_.notify_all();
                  reply_json(response, R"({"code":200,"data":{"task":{"id":)" + std::to_string(id) +
                                           R"(,"type":"probe"}}})");
                });
  server_->Post(prefix + "terminalReportTask",
                [this](const httplib::Request&, httplib::Response& response) {
                  {
                    std::scoped_lock lock(mutex_);
                    ++counts_.reports;
                  }
                  changed_.notify_all();
                  reply_json(response, kOk);
                });
  const auto other = [this](const std::string& body) {
    return [this, body](const httplib::Request&, httplib::Response& response) {
      {
        std::scoped_lock lock(mutex_);
        ++counts_.others;
      }
      reply_json(response, body);
    };
  };
  server_->Get(prefix + "terminalPullPolicy", other(R"({"code":200,"data":{}})"));
  server_->Get(prefix + "terminalGetWhitelist", other(R"({"code":200,"data":[]})"));
  server_->Get(prefix + "terminalCheckUpdate",
               other(R"({"code":200,"data":{"has_update":false}})"));
}

}  // namespace veltra::bench
