// What the benchmarks' children cost, measured through /proc and
// getrusage(). The children themselves are started and ended by the test
// kit's one way (kit/child.hpp).
//
// Thread safety: every function may be called from several threads at once.
// Failures come back as empty optionals.
#pragma once

#include <sys/types.h>

#include <optional>

namespace veltra::bench {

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
