// The management server of the benchmarks: the test kit's HttpServer
// answering the agent's five endpoints with fixed replies. Every heartbeat
// gets a probe task, so each heartbeat cycle does the whole work: heartbeat,
// task report and their log lines. The kit counts what arrives and notes
// when the first heartbeat came, so a benchmark can sample the agent at
// exact cycle counts; it keeps no record of the requests, as a benchmark
// sends thousands.
//
// Thread safety: the server's own threads answer; every other member may be
// called from any thread.
//
// Failure behaviour: the constructor throws std::runtime_error when the
// server cannot listen (veltra-bench's main reports it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/http_server.hpp"
#include "tls.hpp"

namespace veltra::bench {

using Clock = std::chrono::steady_clock;

/// What the server has received so far.
struct Counts {
  std::int64_t heartbeats = 0;
  std::int64_t reports = 0;
  std::int64_t others = 0;  // policy, whitelist and update requests
};

/// How the server is reached.
struct Transport {
  std::shared_ptr<const BenchTls> tls;  // null: plain HTTP
  bool keep_alive = true;               // false: every request on a new connection
};

class BenchServer {
 public:
  /// Listens and answers before it returns.
  explicit BenchServer(const Transport& transport = {});

  int port() const { return server_.port(); }
  /// "http://127.0.0.1:<port>", or "https://..." over TLS.
  std::string base_url() const { return server_.base_url(); }

  Counts counts() const;
  /// When the first heartbeat arrived, if one has.
  std::optional<Clock::time_point> first_heartbeat() const;
  /// Waits until at least `reports` task reports arrived; false when
  /// `deadline` passed first.
  bool wait_for_reports(std::int64_t reports, std::chrono::milliseconds deadline) const;

 private:
  test::HttpServer server_;
};

}  // namespace veltra::bench
