// Starting and watching child processes for the benchmarks. It has its own
// small spawn code instead of the agent's, so a baseline never measures the
// code it is compared with; for the same reason it is not the tests' way of
// running the agent (tests/support), which the benchmarks share only the
// test kit with (tests/kit: temporary folders, the CA, serving, pipes).
// Programs are found through this process's PATH.
//
// Thread safety: every function may be called from several threads at once;
// a Child belongs to one thread. Failures come back as empty optionals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::bench {

/// This process's environment with `changes` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

/// Runs `argv` with standard input and error on the null device and reads
/// its standard output to the end, as the agent reads a tool's output. The
/// output, or nothing when the program could not start or exited non-zero.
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

/// A child process that this process started and must wait for.
class Child {
 public:
  /// Starts `argv` with exactly the environment `env`.
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env);
  Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// A child still running here is killed and waited for.
  ~Child();

  pid_t pid() const { return pid_; }
  /// Sends SIGTERM and waits. The CPU seconds of the child and of every
  /// descendant it waited for, or nothing when it ended badly.
  std::optional<double> stop();
  /// Stops the child (SIGSTOP) and waits until it is stopped.
  bool pause();
  /// Lets a paused child go on (SIGCONT).
  bool resume();
  /// Waits for the child to end by itself; the same CPU seconds, or nothing
  /// when it did not exit with code 0.
  std::optional<double> wait();

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  std::optional<double> reap(bool want_clean_exit);

  pid_t pid_ = -1;
};

}  // namespace veltra::bench
