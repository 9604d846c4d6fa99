// Test kit (see temp_dir.hpp): the one way the tests and the benchmarks
// start, watch and end a process, be it the agent, the development server,
// a tool or the test CA's openssl. No shell: an argument vector, and exactly
// the environment given ("NAME=value" each). Every descriptor the kit makes
// is close-on-exec (descriptors.hpp), so a child gets its three standard
// descriptors and nothing else of ours.
//
// Thread safety: any function may run on several threads at once; a Child
// belongs to one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::test {

/// Where a child's standard descriptors go: a file (output files are
/// created or emptied), or this process's own when empty.
struct Stdio {
  std::string in;
  std::string out;
  std::string err;
};

/// What a program run to its end wrote, and its exit code (-1 when a
/// signal ended it).
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

/// How a child ended.
struct Exit {
  int code = -1;           // its exit code; -1 when a signal ended it
  double cpu_seconds = 0;  // its own user and system CPU, and that of the children it waited for
};

/// A process that this one started and must wait for.
class Child {
 public:
  /// Starts `argv` (argv[0] a path, or a name found on this process's PATH)
  /// with exactly the environment `env`. Nothing when it cannot start.
  static std::optional<Child> start(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, const Stdio& stdio = {});
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    std::swap(pid_, other.pid_);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// A child still running here is killed (SIGKILL) and waited for.
  ~Child();

  pid_t pid() const { return pid_; }
  /// Sends signal `number`; false once the child was waited for.
  bool signal(int number) const;

  /// Waits for the child to end by itself, for as long as it takes.
  std::optional<Exit> wait();
  /// Waits up to `deadline`; nothing while it still runs.
  std::optional<Exit> wait_for(std::chrono::milliseconds deadline);
  /// Sends SIGTERM and waits.
  std::optional<Exit> stop();
  /// Stops the child (SIGSTOP) and waits until it is stopped.
  bool pause();
  /// Lets a paused child go on (SIGCONT).
  bool resume();

 private:
  friend std::optional<Ran> run_to_end(const std::vector<std::string>&,
                                       const std::vector<std::string>&, bool);

  explicit Child(pid_t pid) : pid_(pid) {}
  /// Reaps the child if it has ended, blocking or not; sets pid_ to -1 then.
  std::optional<Exit> reap(bool block);

  pid_t pid_ = -1;
};

/// This process's environment ("NAME=value" each) with `changes` put over
/// it: each replaces the variable of its name, or is added. Not while
/// another thread changes the environment.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

/// Runs `argv` as Child::start() does, its standard input on the null
/// device, reads its standard output, and its standard error too unless
/// `read_err` is false (it then goes to the null device), and waits for it.
/// Nothing when it cannot start.
std::optional<Ran> run_to_end(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, bool read_err = true);

}  // namespace veltra::test
