// The platform functions of src/base/platform.hpp on macOS.
#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/mutex.hpp"
#include "base/platform.hpp"

namespace veltra {

std::optional<std::string> executable_path() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  // The raw path may hold symbolic links and "..": launchd wants the real file.
  char* resolved = ::realpath(raw.data(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string path(resolved);
  std::free(resolved);
  return path;
}

// macOS has no pipe2. A child spawned by another thread between the two calls
// gets neither end: every spawn here closes all but descriptors 0-2.
Result<std::array<int, 2>> open_pipe() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return Error{os_error_text(errno)};
  for (const int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fds;
}

// POSIX_SPAWN_CLOEXEC_DEFAULT closes every descriptor that no file action
// names; naming 0-2 keeps them, whether an earlier action set them up or
// they are this process's own.
short keep_only_standard_descriptors(posix_spawn_file_actions_t& actions) {
  for (int fd = 0; fd <= 2; ++fd) ::posix_spawn_file_actions_addinherit_np(&actions, fd);
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

namespace {

// Kqueues that ended watches left empty, kept for later ones, so that a watch
// costs no kqueue and no close call of its own. A kqueue is not inherited by
// children, so it needs no close-on-exec. Safe from any thread.
class IdleQueues {
 public:
  /// An idle kqueue, or a new one; -1 when the process is out of descriptors.
  int take() {
    {
      MutexLock lock(mutex_);
      if (count_ > 0) return idle_[--count_];
    }
    return ::kqueue();
  }

  /// Keeps the empty `kqueue` for a later watch, or closes it when enough
  /// wait already.
  void give_back(int kqueue) {
    {
      MutexLock lock(mutex_);
      if (count_ < idle_.size()) {
        idle_[count_++] = kqueue;
        return;
      }
    }
    ::close(kqueue);
  }

 private:
  Mutex mutex_;
  // About as many as the agent has threads that run children at once.
  std::array<int, 4> idle_ GUARDED_BY(mutex_);
  size_t count_ GUARDED_BY(mutex_) = 0;
};

// Never destroyed: a thread may still end a watch while the process exits.
IdleQueues& idle_queues() {
  static IdleQueues& queues = *new IdleQueues;
  return queues;
}

// Adds (or deletes) one filter at once; whether the kqueue took the change.
bool change(int kqueue, uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags) {
  struct kevent entry;
  EV_SET(&entry, ident, filter, flags, fflags, 0, nullptr);
  return ::kevent(kqueue, &entry, 1, nullptr, 0, nullptr) == 0;
}

// Whether the child `pid` has ended and waits to be reaped; it is not reaped.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

// What the kqueue watches is handed to it with the first wait, in the same call.
ChildWatch::ChildWatch(pid_t pid, std::span<const int> fds)
    : fds_(fds.begin(), fds.end()), handle_(idle_queues().take()), pid_(pid) {
  if (fds_.size() > kMaxDescriptors) fds_.resize(kMaxDescriptors);
}

// Deletes, in one call, every filter the watch may still have, so that the
// kqueue goes back empty; EV_RECEIPT has the call tell each deletion's result
// instead of events. A filter already gone (the child's exit, once told, or
// one never registered) answers ENOENT; any other answer, and the kqueue is
// closed instead, as one whose contents are not known.
ChildWatch::~ChildWatch() {
  if (handle_ < 0) return;
  std::array<struct kevent, kMaxDescriptors + 1> changes;
  int change_count = 0;
  for (const int fd : fds_) {
    if (fd >= 0) {
      EV_SET(&changes[change_count++], static_cast<uintptr_t>(fd), EVFILT_READ,
             EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
    }
  }
  if (registered_) {
    EV_SET(&changes[change_count++], static_cast<uintptr_t>(pid_), EVFILT_PROC,
           EV_DELETE | EV_RECEIPT, 0, 0, nullptr);
  }
  std::array<struct kevent, kMaxDescriptors + 1> receipts;
  const timespec now = {0, 0};
  const int count = change_count == 0 ? 0
                                      : ::kevent(handle_, changes.data(), change_count,
                                                 receipts.data(), change_count, &now);
  bool empty = count == change_count;
  for (int r = 0; empty && r < count; ++r) {
    const struct kevent& receipt = receipts[r];
    empty = (receipt.flags & EV_ERROR) != 0 && (receipt.data == 0 || receipt.data == ENOENT);
  }
  if (empty) {
    idle_queues().give_back(handle_);
  } else {
    ::close(handle_);
  }
}

bool ChildWatch::usable() const {
  return handle_ >= 0;
}

ChildWatch::Seen ChildWatch::wait(std::chrono::milliseconds timeout) {
  // The first wait registers the descriptors, then the child's exit. A change
  // the kqueue refuses comes back as an EV_ERROR event, and then the call
  // returns at once without waiting.
  std::array<struct kevent, kMaxDescriptors + 1> changes;
  int change_count = 0;
  if (!registered_) {
    for (const int fd : fds_) {
      if (fd >= 0) {
        EV_SET(&changes[change_count++], static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0, 0,
               nullptr);
      }
    }
    EV_SET(&changes[change_count++], static_cast<uintptr_t>(pid_), EVFILT_PROC, EV_ADD, NOTE_EXIT,
           0, nullptr);
    registered_ = true;
  }
  Seen seen;
  seen.child_ended = ended_;
  // Once the child has ended, only what the descriptors hold is looked at.
  if (ended_) timeout = std::chrono::milliseconds(0);
  const timespec limit = {static_cast<time_t>(timeout.count() / 1000),
                          static_cast<long>(timeout.count() % 1000) * 1000000};
  std::array<struct kevent, kMaxDescriptors + 1> events;
  const int count = ::kevent(handle_, changes.data(), change_count, events.data(),
                             static_cast<int>(events.size()), &limit);
  for (int e = 0; e < count; ++e) {
    const struct kevent& event = events[e];
    if (event.filter == EVFILT_PROC) {
      // The kqueue refuses a child that is a zombie already, with ESRCH on
      // macOS (other Darwin kernels give other errors), so a refused child
      // is asked after: one that has ended did so before it was watched.
      // Any other refusal leaves the child unwatched and the watch unusable.
      if ((event.flags & EV_ERROR) == 0 || has_ended(pid_)) {
        seen.child_ended = ended_ = true;
      } else {
        ::close(handle_);
        handle_ = -1;
        return Seen{};
      }
      continue;
    }
    const auto fd = static_cast<int>(event.ident);
    for (size_t k = 0; k < fds_.size(); ++k) {
      if (fds_[k] != fd) continue;
      // A descriptor the kqueue refused is not watched.
      if ((event.flags & EV_ERROR) != 0) {
        fds_[k] = -1;
      } else {
        seen.readable |= 1u << k;
      }
    }
  }
  return seen;
}

void ChildWatch::add(size_t k, int fd) {
  if (change(handle_, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0)) fds_[k] = fd;
}

void ChildWatch::forget(size_t k) {
  if (fds_[k] >= 0) change(handle_, static_cast<uintptr_t>(fds_[k]), EVFILT_READ, EV_DELETE, 0);
  fds_[k] = -1;
}

std::chrono::nanoseconds awake_time() {
  return std::chrono::nanoseconds(::clock_gettime_nsec_np(CLOCK_UPTIME_RAW));
}

std::string sha256(std::string_view data) {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  ::CC_SHA256(data.data(), static_cast<CC_LONG>(data.size()), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace veltra
