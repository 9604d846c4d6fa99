// A mutex, its scoped lock and a condition variable that clang's thread
// safety analysis can follow, and the annotations that say which mutex
// guards which field. clang checks them with -Wthread-safety (the build
// turns it on wherever the compiler is clang, the Mac's among them); other
// compilers read the annotations as nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VELTRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELTRA_THREAD_ANNOTATION(x)
#endif

/// On a field: it is read and written only with `mutex` held.
#define GUARDED_BY(mutex) VELTRA_THREAD_ANNOTATION(guarded_by(mutex))
/// On a function: the caller must hold `mutex`.
#define REQUIRES(mutex) VELTRA_THREAD_ANNOTATION(requires_capability(mutex))

namespace veltra {

class VELTRA_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELTRA_THREAD_ANNOTATION(acquire_capability()) { mutex_.lock(); }
  void unlock() VELTRA_THREAD_ANNOTATION(release_capability()) { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

/// Holds `mutex` from its construction to its destruction.
class VELTRA_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VELTRA_THREAD_ANNOTATION(acquire_capability(mutex))
      : mutex_(mutex) {
    mutex_.lock();
  }
  ~MutexLock() VELTRA_THREAD_ANNOTATION(release_capability()) { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

/// A condition variable waited on with one Mutex held.
class CondVar {
 public:
  explicit CondVar(Mutex& mutex) : mutex_(mutex) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  /// With the mutex held: lets go of it until notified or `deadline` has
  /// passed (or spuriously), then holds it again; false once the deadline
  /// has passed. (clang cannot tell that the caller's mutex is this one's,
  /// so this is not annotated.)
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_.mutex_, std::adopt_lock);
    const bool in_time = condition_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();  // still held, by the caller
    return in_time;
  }
  void notify_all() { condition_.notify_all(); }

 private:
  Mutex& mutex_;
  std::condition_variable condition_;
};

}  // namespace veltra
