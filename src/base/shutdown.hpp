// Stopping the process: a latch that a signal handler sets and any thread
// waits for, alone or in one blocking call beside other descriptors; and the
// process's stop request, the latch that the resident agent sets on SIGTERM
// or SIGINT. The agent's supervision loop waits for it, and every child run
// in flight watches it and kills its child (base/process.hpp).
#pragma once

#include <atomic>

namespace veltra {

/// A one-way flag that wakes whoever waits: a pipe whose read end turns
/// readable when the latch is set and stays readable. set() is
/// async-signal-safe; every member is safe from any thread.
class Latch {
 public:
  /// Opens the pipe (close-on-exec). When the system refuses, fd() is -1 and
  /// the latch is a plain flag.
  Latch();
  ~Latch();
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  /// Sets the latch; later calls change nothing. Async-signal-safe; keeps errno.
  void set();
  bool is_set() const { return set_.load(); }
  /// The read end, readable once the latch is set; -1 when there is none.
  int fd() const { return fds_[0]; }
  /// Blocks until the latch is set, waking for nothing else. Without a pipe
  /// it reads the flag every 5 seconds.
  void wait() const;

 private:
  int fds_[2] = {-1, -1};
  std::atomic<bool> set_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
};

/// The stop request of this process, made on the first call: call it once
/// before installing a signal handler that sets it.
Latch& stop_request();

}  // namespace veltra
