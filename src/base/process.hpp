// Running a child process: found through PATH, arguments as a vector, no
// shell. Every call blocks until the child has ended and has been waited for;
// there is no time limit. Safe to call from several threads at once; no lock
// is held while a child runs.
#pragma once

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

/// Runs `program` with `args` (not including the program name), standard input
/// from the null device and both output streams captured. The two pipes are
/// drained together, so a child writing a lot to either never stalls. A child
/// that cannot be started gives `succeeded == false` and empty outputs.
ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args);

/// Runs `program` with `args`, the child sharing this process's standard
/// input, output and error. Returns true only on a normal exit with code 0.
bool run_inherited(const std::string& program, const std::vector<std::string>& args);

}  // namespace veltra
