// kit/descriptors.hpp on macOS: close-on-exec right after each descriptor is made.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "kit/descriptors.hpp"

namespace veltra::test {
namespace {

bool set_cloexec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

/// Closes `fds`, keeping the errno of the failure that came before.
void close_all(std::initializer_list<int> fds) {
  const int error = errno;
  for (const int fd : fds) ::close(fd);
  errno = error;
}

/// `fd` once it is close-on-exec; -1 when `fd` is, or when it cannot be
/// made so (then it is closed).
int close_on_exec(int fd) {
  if (fd < 0 || set_cloexec(fd)) return fd;
  close_all({fd});
  return -1;
}

}  // namespace

int cloexec_socket(int domain, int type) {
  return close_on_exec(::socket(domain, type, 0));
}

int cloexec_accept(int listener) {
  return close_on_exec(::accept(listener, nullptr, nullptr));
}

bool cloexec_pipe(int (&ends)[2]) {
  int made[2];
  if (::pipe(made) != 0) return false;
  if (!set_cloexec(made[0]) || !set_cloexec(made[1])) {
    close_all({made[0], made[1]});
    return false;
  }
  ends[0] = made[0];
  ends[1] = made[1];
  return true;
}

}  // namespace veltra::test
