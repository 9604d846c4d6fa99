// A test server that stalls: it reads each request head and then falls
// silent, perhaps after the first bytes of a reply.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltra::test {

/// Accepts every connection at once, and when a request head has arrived,
/// records it with the time, sends `prefix` (perhaps nothing) and falls
/// silent, holding the connection open until the client gives up or the
/// server is destroyed. Serves any number of connections side by side, so a
/// stalled request never hides the arrival of the next. arrivals() may be
/// called from any thread; the destructor closes every connection.
class StallingServer {
 public:
  struct Arrival {
    std::string request_line;
    std::chrono::steady_clock::time_point at;
  };

  explicit StallingServer(std::string prefix);
  ~StallingServer();
  StallingServer(const StallingServer&) = delete;
  StallingServer& operator=(const StallingServer&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Arrival> arrivals() const;

  /// The arrival time of the `n`-th request (from 1) to `path`, once it has come.
  std::optional<std::chrono::steady_clock::time_point> arrival(const std::string& path,
                                                               size_t n) const;

 private:
  struct Connection {
    int fd = -1;
    std::string head;
    bool answered = false;
  };

  void serve();

  /// Reads what `connection` has sent; false once the client has closed it.
  bool take(Connection& connection);

  const std::string prefix_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<Arrival> arrivals_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace veltra::test
