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

// Whether `sleep` passed its whole `duration`: a stop that cut it short ends
// the worker without another call.
bool slept(const Sleep& sleep, std::chrono::seconds duration) noexcept {
  bool whole = true;
  call([&] { whole = sleep(duration); });
  return whole;
}

}  // namespace

void heartbeat_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                      const Sleep& sleep) {
  call([&] { comm->heartbeat(); });
  while (!shutdown->is_set()) {
    if (!slept(sleep, 30s)) return;
    call([&] { comm->heartbeat(); });
  }
}

void policy_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep) {
  if (!slept(sleep, 10s)) return;
  while (!shutdown->is_set()) {
    call([&] { comm->pull_policy(); });
    call([&] { comm->get_whitelist(); });
    if (!slept(sleep, 300s)) return;
  }
}

void update_worker(std::shared_ptr<Communicator> comm, std::shared_ptr<ShutdownFlag> shutdown,
                   const Sleep& sleep) {
  if (!slept(sleep, 30s)) return;
  while (!shutdown->is_set()) {
    call([&] { comm->check_update(); });
    if (!slept(sleep, 300s)) return;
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
