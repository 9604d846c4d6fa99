/*
 * Runs the agent's periodic server calls on three detached threads that share one communicator and
 * one shutdown flag. Calls and sleeps pass through the same exception barrier, so a step that
 * throws is dropped and its loop goes on.
 */
#include "main/workers.hpp"

#include <thread>

namespace veltra {
namespace {

using namespace std::chrono_literals;

// The operations catch their own failures; this only keeps a worker alive
// should memory run out in the middle of one.
template <typename Operation>
void call(Operation operation) noexcept {
  try {
    operation();
  } catch (...) {
  }
}

bool shutting_down(const ShutdownFlag& shutdown) {
  // Relaxed order is enough: the flag publishes no other data to the workers.
  return shutdown.load(std::memory_order_relaxed);
}

}  // namespace

void sleep_for(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

void heartbeat_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                      const Sleep& sleep) {
  call([&] { comm->heartbeat(); });
  // A flag set during the sleep does not hold back the heartbeat that follows; the loop ends at
  // the next read.
  while (!shutting_down(*shutdown)) {
    call([&] { sleep(30s); });
    call([&] { comm->heartbeat(); });
  }
}

void policy_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep) {
  call([&] { sleep(10s); });
  while (!shutting_down(*shutdown)) {
    call([&] { comm->pull_policy(); });
    call([&] { comm->get_whitelist(); });
    call([&] { sleep(300s); });
  }
}

void update_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep) {
  call([&] { sleep(30s); });
  while (!shutting_down(*shutdown)) {
    call([&] { comm->check_update(); });
    call([&] { sleep(300s); });
  }
}

void start_workers(const std::shared_ptr<Communicator>& comm,
                   const std::shared_ptr<ShutdownFlag>& shutdown, const Sleep& sleep) {
  for (auto* body : {&heartbeat_worker, &policy_worker, &update_worker}) {
    // std::thread copies its arguments, so the sleep reference binds to the thread's own copy.
    std::thread(body, comm, shutdown, sleep).detach();
  }
}

}  // namespace veltra
