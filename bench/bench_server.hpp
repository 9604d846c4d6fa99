// The management server of the benchmarks: cpp-httplib on 127.0.0.1 with a
// free port, answering the agent's five endpoints with fixed replies. Every
// heartbeat gets a probe task, so each heartbeat cycle does the whole work:
// heartbeat, task report and their log lines. It counts what it answers and
// notes when the first heartbeat arrived, so a benchmark can sample the agent
// at exact cycle counts.
//
// Thread safety: the server's own threads answer; every other member may be
// called from any thread. Counters are guarded by one mutex.
//
// Failure behaviour: a port that cannot be bound leaves port() at -1; requests
// it does not know get status 404.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tls.hpp"

namespace veltra::bench {

using Clock = std::chrono::steady_clock;

/// What the server has answered so far.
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
  /// Binds and starts answering before it returns.
  explicit BenchServer(const Transport& transport = {});
  /// Stops answering and joins the server thread.
  ~BenchServer();
  BenchServer(const BenchServer&) = delete;
  BenchServer& operator=(const BenchServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>", or "https://..." over TLS.
  std::string base_url() const;

  Counts counts() const;
  /// When the first heartbeat arrived, if one has.
  std::optional<Clock::time_point> first_heartbeat() const;
  /// Waits until at least `reports` task reports were answered; false when
  /// `deadline` passed first.
  bool wait_for_reports(std::int64_t reports, std::chrono::milliseconds deadline) const;

 private:
  void install();

  const Transport transport_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Counts counts_;                                     // guarded by mutex_
  std::optional<Clock::time_point> first_heartbeat_;  // guarded by mutex_
};

}  // namespace veltra::bench
