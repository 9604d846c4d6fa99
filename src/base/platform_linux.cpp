// The platform functions of src/base/platform.hpp on Linux with glibc.
#include <fcntl.h>
#include <openssl/sha.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

Result<std::array<int, 2>> open_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Error{os_error_text(errno)};
  return fds;
}

short keep_only_standard_descriptors(posix_spawn_file_actions_t& actions) {
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  return 0;
}

ChildWatch::ChildWatch(pid_t pid, std::span<const int> fds)
    : fds_(fds.begin(), fds.end()), handle_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildWatch::~ChildWatch() {
  if (handle_ >= 0) ::close(handle_);
}

bool ChildWatch::usable() const {
  return handle_ >= 0;
}

ChildWatch::Seen ChildWatch::wait(std::chrono::milliseconds timeout) {
  std::array<pollfd, kMaxDescriptors + 1> entries;
  const size_t count = std::min(fds_.size(), kMaxDescriptors);
  for (size_t k = 0; k < count; ++k) entries[k] = pollfd{fds_[k], POLLIN, 0};
  // A pidfd turns readable when its process has ended.
  entries[count] = pollfd{handle_, POLLIN, 0};
  Seen seen;
  if (::poll(entries.data(), count + 1, static_cast<int>(timeout.count())) < 0) return seen;
  for (size_t k = 0; k < count; ++k) {
    if (entries[k].revents != 0) seen.readable |= 1u << k;
  }
  seen.child_ended = entries[count].revents != 0;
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
