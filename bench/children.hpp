// Child processes for the benchmarks: started and ended by the test kit's
// one way (kit/child.hpp), measured here through /proc and getrusage().
// Programs are found through this process's PATH.
//
// Thread safety: every function may be called from several threads at once.
// Failures come back as empty optionals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/child.hpp"

namespace veltra::bench {

using test::Child;

/// This process's environment with `changes` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

/// Runs `argv` with standard input and error on the null device and reads
/// its standard output to the end, as the agent reads a tool's output
/// (test::run_to_end()). The output, or nothing when the program could not
/// start or exited non-zero.
std::optional<std::string> run_plain(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env);

/// User plus system CPU seconds of this process's waited-for children so far.
double children_cpu_seconds();
/// User plus system CPU seconds of the calling thread so far.
double thread_cpu_seconds();

/// CPU seconds of a running process, from /proc/PID/stat.
struct ProcessCpu {
  double own = 0;       // utime + stime of all its threads
  double children = 0;  // cutime + cstime: the children it has waited for
  double total() const { return own + children; }
};
std::optional<ProcessCpu> process_cpu(pid_t pid);

struct Memory {
  long rss_kib = 0;
  long private_kib = 0;  // Private_Clean + Private_Dirty
  // Written pages only: unlike Private_Clean, it does not depend on which
  // library pages other processes happen to map at the moment.
  long private_dirty_kib = 0;
};
/// From /proc/PID/smaps_rollup.
std::optional<Memory> memory_of(pid_t pid);

}  // namespace veltra::bench
