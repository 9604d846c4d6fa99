/*
 * Polls a condition every 20 ms up to a deadline, and uses that to hand back a server thread only
 * once the server is running.
 */
#include "kit/serve.hpp"

#include <stdexcept>

namespace veltra::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // One last call catches a condition that came true since the loop's check.
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::thread serve_in_background(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  if (!wait_until([&server] { return server.is_running(); })) {
    // Destroying a joinable std::thread terminates the process, so it is detached before the
    // throw.
    thread.detach();
    throw std::runtime_error("the test server did not start");
  }
  return thread;
}

}  // namespace veltra::test
