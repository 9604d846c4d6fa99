// The platform functions of src/base/platform.hpp on Linux with glibc.
#include <fcntl.h>
#include <malloc.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/platform.hpp"

// The kernel headers of older systems lack the number, which is the same on
// every architecture.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace veltra {

std::optional<std::string> executable_path() {
  // readlink does not say whether it truncated, so grow until the answer fits.
  for (size_t size = PATH_MAX;; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
  }
}

void share_one_heap() {
  ::mallopt(M_ARENA_MAX, 1);
}

void return_large_blocks() {
  // glibc's initial values; setting them turns their dynamic growth off.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

bool open_pipe(int fds[2]) {
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

void keep_only_standard_descriptors(posix_spawn_file_actions_t& actions, short& spawn_flags) {
  (void)spawn_flags;
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

namespace {

// Where the kernel has no pidfd (before 5.3, or a sandbox forbids it), the
// child is asked for this often instead.
constexpr std::chrono::milliseconds kTick{50};

// Whether `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

}  // namespace

ChildWatch::ChildWatch(pid_t pid, std::span<const int> fds)
    : pid_(pid),
      fds_(fds.begin(), fds.end()),
      handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

bool ChildWatch::usable() const {
  return true;
}

ChildWatch::Seen ChildWatch::wait(std::chrono::milliseconds timeout) {
  std::array<pollfd, kMaxDescriptors + 1> entries;
  const size_t count = std::min(fds_.size(), kMaxDescriptors);
  for (size_t k = 0; k < count; ++k) entries[k] = pollfd{fds_[k], POLLIN, 0};
  // A pidfd turns readable when its process has ended; poll skips a -1.
  entries[count] = pollfd{handle_, POLLIN, 0};
  if (handle_ < 0) timeout = std::min(timeout, kTick);
  Seen seen;
  if (::poll(entries.data(), count + 1, static_cast<int>(timeout.count())) < 0) return seen;
  for (size_t k = 0; k < count; ++k) {
    if (entries[k].revents != 0) seen.readable |= 1u << k;
  }
  if (handle_ >= 0) {
    seen.child_ended = entries[count].revents != 0;
  } else {
    ended_ = ended_ || has_ended(pid_);
    seen.child_ended = ended_;
  }
  return seen;
}

void ChildWatch::add(size_t k, int fd) {
  fds_[k] = fd;
}

void ChildWatch::forget(size_t k) {
  fds_[k] = -1;
}

std::chrono::nanoseconds awake_time() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace veltra
