// kit/descriptors.hpp on Linux: close-on-exec as each descriptor is made.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/descriptors.hpp"

namespace veltra::test {

int cloexec_socket(int domain, int type) {
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
}

int cloexec_accept(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool cloexec_pipe(int (&ends)[2]) {
  return ::pipe2(ends, O_CLOEXEC) == 0;
}

}  // namespace veltra::test
