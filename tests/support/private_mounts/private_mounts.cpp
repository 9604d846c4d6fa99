// veltra-private-mounts: runs a program in a mount namespace of its own in
// which some files or folders are replaced by others, leaving the rest of the
// machine untouched. Tests and benchmarks use it to make the agent trust a
// test CA (see tests/support/test_ca.hpp).
//
//   veltra-private-mounts SOURCE TARGET [SOURCE TARGET ...] -- [PROGRAM [ARG ...]]
//
// It leaves the mount namespace it was started in, makes every mount of the
// new one private (so nothing it does reaches the machine's), bind-mounts
// each SOURCE over its TARGET in order, and then replaces itself with
// PROGRAM (a path; no PATH search), which keeps the environment, the
// descriptors and the process id. With no PROGRAM it exits 0 once the mounts
// are made: a check that they can be made here.
//
// Needs Linux and root or CAP_SYS_ADMIN. Exit status: 2 for a wrong command
// line, 125 when the namespace or a mount cannot be made, 127 when PROGRAM
// cannot be started; each with one line on standard error naming the step
// and the system's reason. No shell, no threads, nothing opened.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kUsage = 2;
constexpr int kSetupFailed = 125;
constexpr int kCannotRun = 127;

int fail(int status, const char* step, const char* what) {
  std::fprintf(stderr, "veltra-private-mounts: %s %s: %s\n", step, what, std::strerror(errno));
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (separator == argc || (separator - 1) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: veltra-private-mounts SOURCE TARGET [SOURCE TARGET ...] -- "
                 "[PROGRAM [ARG ...]]\n");
    return kUsage;
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail(kSetupFailed, "unshare", "a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail(kSetupFailed, "make private", "/");
  }
  for (int i = 1; i < separator; i += 2) {
    if (::mount(argv[i], argv[i + 1], nullptr, MS_BIND, nullptr) != 0) {
      return fail(kSetupFailed, "bind over", argv[i + 1]);
    }
  }
  char** program = argv + separator + 1;
  if (*program == nullptr) return 0;
  ::execv(*program, program);
  return fail(kCannotRun, "start", *program);
}
