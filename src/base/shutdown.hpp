// The resident agent's shutdown flag: set once, when SIGTERM or SIGINT asks
// the agent to stop, and never cleared. The run mode makes the one flag and
// hands it to whatever must stop with it: the workers read it once per
// cycle and sleep on it, so that a stop ends a sleep at once; a child run
// given it (base/process.hpp) kills its child once it is set; the Logger
// then writes nothing but its last line. The flag also counts the child
// runs in flight, so that the run mode can wait at its end until every
// child they started has been reaped.
//
// Thread safety: every member may be called from any thread at once, and
// set() also from a signal handler.
#pragma once

#include <array>
#include <atomic>
#include <chrono>

#include "base/mutex.hpp"

namespace veltra {

class ShutdownFlag {
 public:
  /// Opens the pipe that wakes whoever waits (close-on-exec). When the
  /// system refuses, fd() is -1 and waiters look at the flag every 5 seconds.
  ShutdownFlag();
  ~ShutdownFlag();
  ShutdownFlag(const ShutdownFlag&) = delete;
  ShutdownFlag& operator=(const ShutdownFlag&) = delete;

  /// Sets the flag; later calls change nothing. Async-signal-safe; keeps errno.
  void set();
  bool is_set() const { return set_.load(std::memory_order_relaxed); }
  /// A descriptor that turns readable once the flag is set and stays so, to
  /// wait on beside others; -1 when there is none.
  int fd() const { return fds_[0]; }
  /// Blocks until the flag is set.
  void wait() const;
  /// Blocks for `duration`, or until the flag is set if that comes first;
  /// true when the whole duration passed with the flag unset.
  bool sleep_for(std::chrono::milliseconds duration) const;

  /// Counts a child run in; false, counting nothing, once end_child_runs()
  /// has begun.
  bool enter_child_run();
  /// Counts out a run that enter_child_run() counted in, once its child has
  /// been reaped.
  void leave_child_run();
  /// Refuses every later child run, then blocks until none is in flight or
  /// `limit` has passed.
  void end_child_runs(std::chrono::milliseconds limit);

 private:
  std::array<int, 2> fds_ = {-1, -1};
  std::atomic<bool> set_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

  // The child runs in flight.
  Mutex mutex_;
  CondVar left_{mutex_};  // a run was counted out
  int child_runs_ GUARDED_BY(mutex_) = 0;
  bool child_runs_ended_ GUARDED_BY(mutex_) = false;
};

}  // namespace veltra
