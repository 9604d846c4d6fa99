// veltra-end-with-parent: runs a program that the kernel kills (SIGKILL)
// when the thread that started this launcher ends, even when that thread's
// process is killed and can clean up nothing. Tests start the agent through
// it, so that a test program ended at its time limit leaves no agent behind.
//
//   veltra-end-with-parent PARENT PROGRAM [ARG ...]
//
// PARENT is the process id of the starter: when the starter is already gone
// (this launcher was handed to another parent), it exits at once. Then it
// replaces itself with PROGRAM (a path; no PATH search), which keeps the
// environment, the descriptors, the process id and the death signal.
//
// Exit status: 2 for a wrong command line, 125 when the starter is gone or
// the death signal cannot be set, 127 when PROGRAM cannot be started; each
// with one line on standard error. Linux only: no shell, no threads, nothing
// opened.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/launcher.hpp"

using namespace veltra::test::launcher;

int main(int argc, char** argv) {
  char* end = nullptr;
  const long parent = argc >= 3 ? std::strtol(argv[1], &end, 10) : 0;
  if (argc < 3 || end == argv[1] || *end != '\0' || parent <= 0) {
    std::fprintf(stderr, "usage: veltra-end-with-parent PARENT PROGRAM [ARG ...]\n");
    return kUsage;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::fprintf(stderr, "veltra-end-with-parent: death signal: %s\n", std::strerror(errno));
    return kSetupFailed;
  }
  // The starter may have ended before the death signal was set.
  if (::getppid() != static_cast<pid_t>(parent)) {
    std::fprintf(stderr, "veltra-end-with-parent: the starter %ld is gone\n", parent);
    return kSetupFailed;
  }
  return become("veltra-end-with-parent", argv + 2);
}
