#include "base/stop.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/platform.hpp"

namespace veltra {

Latch::Latch() {
  if (!open_pipe(fds_)) fds_[0] = fds_[1] = -1;
}

Latch::~Latch() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

void Latch::set() {
  if (set_.exchange(true)) return;
  const int saved = errno;
  // One byte, never read: the read end stays readable for good.
  if (fds_[1] >= 0) (void)!::write(fds_[1], "x", 1);
  errno = saved;
}

void Latch::wait() const {
  if (fds_[0] < 0) {
    while (!is_set()) std::this_thread::sleep_for(std::chrono::seconds(5));
    return;
  }
  pollfd entry{fds_[0], POLLIN, 0};
  while (!is_set()) ::poll(&entry, 1, -1);
}

Latch& stop_request() {
  static Latch latch;
  return latch;
}

}  // namespace veltra
