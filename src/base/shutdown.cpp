#include "base/shutdown.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/platform.hpp"

namespace veltra {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiter without a pipe looks at the flag.
constexpr milliseconds kLookEvery{5000};

}  // namespace

ShutdownFlag::ShutdownFlag() {
  if (const Result<std::array<int, 2>> fds = open_pipe()) fds_ = fds.value();
}

ShutdownFlag::~ShutdownFlag() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void ShutdownFlag::set() {
  if (set_.exchange(true)) return;
  const int saved = errno;
  // One byte, never read: the read end stays readable for good.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
  errno = saved;
}

void ShutdownFlag::wait() const {
  pollfd entry{fds_[0], POLLIN, 0};
  while (!is_set()) {
    if (fds_[0] < 0) {
      std::this_thread::sleep_for(kLookEvery);
    } else {
      ::poll(&entry, 1, -1);
    }
  }
}

bool ShutdownFlag::sleep_for(milliseconds duration) const {
  const Clock::time_point deadline = Clock::now() + duration;
  pollfd entry{fds_[0], POLLIN, 0};
  while (!is_set()) {
    const milliseconds left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds(0)) return true;
    if (fds_[0] < 0) {
      std::this_thread::sleep_for(std::min(left, kLookEvery));
      continue;
    }
    // One wait for the whole sleep, again only when a signal cut it short.
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready == 0) return !is_set();
    if (ready < 0 && errno != EINTR) return !is_set();
  }
  return false;
}

bool ShutdownFlag::enter_child_run() {
  MutexLock lock(mutex_);
  if (child_runs_ended_) return false;
  ++child_runs_;
  return true;
}

void ShutdownFlag::leave_child_run() {
  {
    MutexLock lock(mutex_);
    --child_runs_;
  }
  left_.notify_all();
}

void ShutdownFlag::end_child_runs(milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  MutexLock lock(mutex_);
  child_runs_ended_ = true;
  while (child_runs_ > 0) {
    if (!left_.wait_until(deadline)) return;
  }
}

}  // namespace veltra
