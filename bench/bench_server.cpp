/*
 * Sets up canned JSON replies on the test kit's server and turns its per-endpoint counts into the
 * benchmarks' figures. The heartbeat reply is built per request because its task id changes; the
 * other replies are fixed. Reports are what callers wait on, since a report follows the task that
 * a heartbeat reply handed out.
 */
#include "bench_server.hpp"

#include <algorithm>
#include <map>

namespace veltra::bench {
namespace {

constexpr const char* kHeartbeat = "terminalHeartbeat";
constexpr const char* kReport = "terminalReportTask";

// Without TLS material in the transport, options.tls stays unset.
test::ServerOptions options_for(const Transport& transport) {
  test::ServerOptions options{
      .base_path = "/maker/veltra/", .keep_alive = transport.keep_alive, .keep_records = false};
  if (transport.tls) {
    options.tls = test::ServerTls{transport.tls->server_cert(), transport.tls->server_key()};
  }
  return options;
}

}  // namespace

// The heartbeat handler captures this, so the object must stay at its address while requests can
// arrive.
BenchServer::BenchServer(const Transport& transport) : server_(options_for(transport)) {
  // The task's id is the heartbeat's count: the agent sends one heartbeat
  // at a time, so each gets an id of its own.
  server_.handle(kHeartbeat, [this](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"code":200,"data":{"task":{"id":)" +
                             std::to_string(server_.count(kHeartbeat)) + R"(,"type":"probe"}}})",
                         "application/json");
  });
  server_.reply(kReport, {200, R"({"code":200,"msg":"ok"})"});
  server_.reply("terminalPullPolicy", {200, R"({"code":200,"data":{}})"});
  server_.reply("terminalGetWhitelist", {200, R"({"code":200,"data":[]})"});
  server_.reply("terminalCheckUpdate", {200, R"({"code":200,"data":{"has_update":false}})"});
}

// Endpoints other than the two named ones are summed: one policy, two whitelist and one update
// request give others = 4.
Counts BenchServer::counts() const {
  Counts counts;
  for (const auto& [endpoint, count] : server_.counts()) {
    const auto n = static_cast<std::int64_t>(count);
    if (endpoint == kHeartbeat) {
      counts.heartbeats = n;
    } else if (endpoint == kReport) {
      counts.reports = n;
    } else {
      counts.others += n;
    }
  }
  return counts;
}

std::optional<Clock::time_point> BenchServer::first_heartbeat() const {
  return server_.first_arrival(kHeartbeat);
}

bool BenchServer::wait_for_reports(std::int64_t reports, std::chrono::milliseconds deadline) const {
  // A negative count is raised to 0 first, as the cast to size_t would turn -1 into a huge target
  // that is never reached.
  return server_.wait_for(kReport, static_cast<size_t>(std::max<std::int64_t>(reports, 0)),
                          deadline);
}

}  // namespace veltra::bench
