// The platform functions of src/base/platform.hpp on macOS.
#include <CommonCrypto/CommonDigest.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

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
void keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& spawn_flags) {
  for (int fd = 0; fd <= 2; ++fd) ::posix_spawn_file_actions_addinherit_np(&actions, fd);
  spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

namespace {

// Adds (or deletes) one filter; whether the kqueue took the change.
bool change(int kqueue, uintptr_t ident, int16_t filter, uint16_t flags, uint32_t fflags) {
  struct kevent entry;
  EV_SET(&entry, ident, filter, flags, fflags, 0, nullptr);
  return ::kevent(kqueue, &entry, 1, nullptr, 0, nullptr) == 0;
}

}  // namespace

// A kqueue is not inherited by children, so it needs no close-on-exec.
ChildWatch::ChildWatch(pid_t pid, std::span<const int> fds)
    : pid_(pid), fds_(fds.begin(), fds.end()), handle_(::kqueue()) {
  if (handle_ < 0) return;
  for (int& fd : fds_) {
    if (fd >= 0 && !change(handle_, static_cast<uintptr_t>(fd), EVFILT_READ, EV_ADD, 0)) fd = -1;
  }
  // The system knows no such process once it has become a zombie: it ended
  // before it could be watched.
  if (!change(handle_, static_cast<uintptr_t>(pid_), EVFILT_PROC, EV_ADD, NOTE_EXIT)) {
    ended_ = errno == ESRCH;
    if (!ended_) {
      ::close(handle_);
      handle_ = -1;
    }
  }
}

bool ChildWatch::usable() const {
  return handle_ >= 0;
}

ChildWatch::Seen ChildWatch::wait(std::chrono::milliseconds timeout) {
  Seen seen;
  seen.child_ended = ended_;
  // Once the child has ended, only what the descriptors hold is looked at.
  if (ended_) timeout = std::chrono::milliseconds(0);
  const timespec limit = {static_cast<time_t>(timeout.count() / 1000),
                          static_cast<long>(timeout.count() % 1000) * 1000000};
  std::array<struct kevent, kMaxDescriptors + 1> events;
  const int count =
      ::kevent(handle_, nullptr, 0, events.data(), static_cast<int>(events.size()), &limit);
  for (int e = 0; e < count; ++e) {
    if (events[e].filter == EVFILT_PROC) {
      seen.child_ended = ended_ = true;
      continue;
    }
    const auto fd = static_cast<int>(events[e].ident);
    for (size_t k = 0; k < fds_.size(); ++k) {
      if (fds_[k] == fd) seen.readable |= 1u << k;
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
