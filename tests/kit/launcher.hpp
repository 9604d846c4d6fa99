// Test kit (see temp_dir.hpp): what the launchers veltra-private-mounts and
// veltra-end-with-parent share. Each sets up one thing about the process
// and then replaces itself with the program, which keeps the environment,
// the descriptors and the process id. Header only: the launchers are built
// plain, without the kit library.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace veltra::test::launcher {

/// Exit statuses: a wrong command line, a setup that failed, a program that
/// cannot be started; each comes with one line on standard error.
constexpr int kUsage = 2;
constexpr int kSetupFailed = 125;
constexpr int kCannotRun = 127;

/// Replaces this process with `program[0]` (a path; no PATH search) run
/// with the argument vector `program`. Returns only when it cannot, with
/// kCannotRun, after a line on standard error that starts with `name`.
inline int become(const char* name, char** program) {
  ::execv(program[0], program);
  std::fprintf(stderr, "%s: start %s: %s\n", name, program[0], std::strerror(errno));
  return kCannotRun;
}

}  // namespace veltra::test::launcher
