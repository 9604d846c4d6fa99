#include "base/platform.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <netinet/tcp_fsm.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltra {

#if defined(__APPLE__)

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

#else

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

#endif

void share_one_heap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_large_blocks() {
#if defined(__GLIBC__)
  // glibc's initial values; setting them turns their dynamic growth off.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
#endif
}

// A reset takes the connection straight to the closed state; after an orderly
// close from the peer it waits in CLOSE_WAIT for this side to close.
bool was_reset_by_peer(int socket) {
#if defined(__APPLE__)
  tcp_connection_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_CONNECTION_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCPS_CLOSED;
#else
  tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
         info.tcpi_state == TCP_CLOSE;
#endif
}

}  // namespace veltra
