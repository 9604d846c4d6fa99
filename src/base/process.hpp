// Running a child process: found through PATH, arguments as a vector, no
// shell. Every call blocks until the child has ended and has been waited for,
// so no child is ever left behind. Safe to call from several threads at once;
// no lock is held while a child runs. Needs SIGCHLD at its default action:
// with SIGCHLD ignored the system reaps children itself and every run fails.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace veltra {

/// What a child left behind when run with captured output.
struct ProcessOutput {
  /// True only when the child was started and exited normally with code 0.
  bool succeeded = false;
  /// Raw bytes the child wrote to standard output and standard error.
  std::string out;
  std::string err;
};

/// How long a child run with captured output may take before it is killed.
inline constexpr std::chrono::milliseconds kChildTimeLimit{10000};

/// Runs `program` with `args` (not including the program name), standard input
/// from the null device and both output streams captured. The two pipes are
/// drained together, so a child writing a lot to either never stalls.
///
/// The reading ends when the child itself has ended: what is then in the
/// pipes is taken, and a descendant that still holds them open (a helper the
/// child left running) is not waited for. A child that has not ended within
/// `time_limit` is killed with SIGKILL, waited for, and gives
/// `succeeded == false` with what it wrote so far. A child that cannot be
/// started gives `succeeded == false` and empty outputs.
ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit = kChildTimeLimit);

/// Runs `program` with `args`, the child sharing this process's standard
/// input, output and error, and waits for it without a time limit (a person
/// at the terminal sees it and can stop it). Returns true only on a normal
/// exit with code 0.
bool run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltra
