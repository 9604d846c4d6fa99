// Running a child process: found through PATH, arguments as a vector, no
// shell. Every call blocks until the child has ended and has been waited for,
// so no child is ever left behind. Safe to call from several threads at once;
// no lock is held while a child runs. Needs SIGCHLD at its default action:
// with SIGCHLD ignored the system reaps children itself and every run fails.
//
// At the end of the process no child is left running either: once the stop
// request (base/stop.hpp) is set, every run with captured output that is in
// flight kills its child at once, and end_children() then waits until each
// such child has been reaped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/platform.hpp"

namespace veltra {

/// What a child left behind when run with captured output.
struct ProcessOutput {
  /// True only when the child was started and exited normally with code 0.
  bool succeeded = false;
  /// Raw bytes the child wrote to standard output and standard error.
  std::string out;
  std::string err;
};

/// How long a child run with captured output may take before it is killed,
/// counted while the machine is awake.
inline constexpr std::chrono::milliseconds kChildTimeLimit{10000};

/// The clock a run's time limit is measured on: awake_time (base/platform.hpp),
/// which stops while the machine sleeps as the runner's wait does, so that a
/// child running when a laptop's lid closes is not killed on wake.
using AwakeClock = std::chrono::nanoseconds (*)();

/// Runs `program` with `args` (not including the program name), standard input
/// from the null device and both output streams captured. The two pipes are
/// drained together, so a child writing a lot to either is never held up for
/// long: at most its first 50 ms, while nothing is read yet.
///
/// The reading ends when the child itself has ended: what is then in the
/// pipes is taken, and a descendant that still holds them open (a helper the
/// child left running) is not waited for. A child that has not ended within
/// `time_limit` on `clock` is killed with SIGKILL, waited for, and gives
/// `succeeded == false` with what it wrote so far. A child that cannot be
/// started gives `succeeded == false` and empty outputs.
///
/// One blocking wait covers the child's end, the time limit and the stop
/// request, and after the child's first 50 ms its pipes as well: a child that
/// ends within them, as nearly every one does, wakes the caller once, at its
/// end; one that runs longer, once more, at 50 ms. Nothing else wakes it.
/// Once the stop request is set, a child in flight is killed at once as at
/// its limit, and a run started later has at most kLimitWhileStopping, so
/// that a last log line still gets the time from a working "date" and one
/// that hangs holds nothing up. After end_children() every run fails as a
/// program that cannot be started.
ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit = kChildTimeLimit,
                           AwakeClock clock = awake_time);

/// The time limit of a child started after the stop request was set.
inline constexpr std::chrono::milliseconds kLimitWhileStopping{500};

/// For the end of the process: sets the stop request (if it is not yet),
/// refuses every later run_captured, kills the child of each run still in
/// flight, and returns once every child that run_captured started has been
/// reaped (by the thread that ran it), or after at most 2 s should a child
/// not end even on SIGKILL. Safe from any thread; not from a signal handler.
void end_children();

/// Runs `program` with `args`, the child sharing this process's standard
/// input, output and error, and waits for it without a time limit (a person
/// at the terminal sees it and can stop it). Returns true only on a normal
/// exit with code 0.
bool run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltra
