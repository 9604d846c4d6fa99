// Running a child process: found through PATH, arguments as a vector, no
// shell. Every call blocks until the child has ended and has been waited for,
// so no child is ever left behind. Safe to call from several threads at once;
// no lock is held while a child runs. Needs SIGCHLD at its default action:
// with SIGCHLD ignored the system reaps children itself and every run fails.
//
// At the end of the resident agent no child is left running either: a run
// given the agent's shutdown flag (base/shutdown.hpp) kills its child once
// the flag is set, and is counted in flight until its child is reaped, so
// that ShutdownFlag::end_child_runs() can wait for it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/platform.hpp"
#include "base/result.hpp"
#include "base/shutdown.hpp"

namespace veltra {

/// What a child left behind when run with captured output.
struct ProcessOutput {
  /// True only when the child was started and exited normally with code 0.
  bool succeeded = false;
  /// Raw bytes the child wrote to standard output.
  std::string out;
};

/// How long a child run with captured output may take before it is killed,
/// counted while the machine is awake.
inline constexpr std::chrono::milliseconds kChildTimeLimit{10000};

/// The clock a run's time limit is measured on: awake_time (base/platform.hpp),
/// which stops while the machine sleeps as the runner's wait does, so that a
/// child running when a laptop's lid closes is not killed on wake.
using AwakeClock = std::chrono::nanoseconds (*)();

/// Runs `program` with `args` (not including the program name), standard input
/// from the null device, standard output captured and standard error to the
/// null device, since no caller reads it. The pipe is drained as it fills,
/// so a child writing a lot is never held up for long: at most its first
/// 50 ms, while nothing is read yet.
///
/// The reading ends when the child itself has ended: what is then in the
/// pipe is taken, and a descendant that still holds it open (a helper the
/// child left running) is not waited for. A child that has not ended within
/// `time_limit` on `clock` is killed with SIGKILL, waited for, and gives
/// `succeeded == false` with what it wrote so far. A child that cannot be
/// started gives `succeeded == false` and empty outputs.
ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit = kChildTimeLimit,
                           AwakeClock clock = awake_time);

/// The time limit of a child started after the shutdown flag was set.
inline constexpr std::chrono::milliseconds kLimitWhileStopping{500};

/// Runs `program` as run_captured() above does, with kChildTimeLimit, and
/// stops with `shutdown` unless it is null: once it is set, a child in
/// flight is killed at once as at its limit, and a run started later has at
/// most kLimitWhileStopping, so that a last log line still gets the time
/// from a working "date" and one that hangs holds nothing up. Once
/// shutdown->end_child_runs() has begun, fails as a program that cannot be
/// started.
ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           ShutdownFlag* shutdown);

/// Runs `program` with `args`, the child sharing this process's standard
/// input, output and error, and waits for it without a time limit (a person
/// at the terminal sees it and can stop it). Succeeds only on a normal exit
/// with code 0; otherwise "<program>: cannot be started" or "<program>: did
/// not exit with code 0".
Result<void> run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltra
