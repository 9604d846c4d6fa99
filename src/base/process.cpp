#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "base/platform.hpp"

extern char** environ;

namespace veltra {
namespace {

using std::chrono::nanoseconds;

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Spawn attributes: default signal dispositions and an empty signal mask in
// the child, whatever this process ignores or blocks, and `flags`.
class SpawnAttributes {
 public:
  explicit SpawnAttributes(short flags) {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void open_null_as(int target, int flags) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0);
  }
  void dup_as(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  posix_spawn_file_actions_t& get() { return actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Starts the child with `actions` and gives its process id; it keeps
// descriptors 0-2 and no other, so that a descriptor a library opened without
// close-on-exec never reaches it. Fails with "<program>: cannot be started".
Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    FileActions& actions) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  SpawnAttributes attributes(keep_only_standard_descriptors(actions.get()));
  pid_t pid = 0;
  if (::posix_spawnp(&pid, program.c_str(), &actions.get(), attributes.get(), argv.data(),
                     environ) != 0) {
    return Error{program + ": cannot be started"};
  }
  return pid;
}

bool wait_for_success(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Counts a run in flight with the shutdown flag (if it has one) for as long
// as it lives.
class ChildRunCount {
 public:
  explicit ChildRunCount(ShutdownFlag* shutdown)
      : shutdown_(shutdown != nullptr && shutdown->enter_child_run() ? shutdown : nullptr),
        refused_(shutdown != nullptr && shutdown_ == nullptr) {}
  ~ChildRunCount() {
    if (shutdown_ != nullptr) shutdown_->leave_child_run();
  }
  ChildRunCount(const ChildRunCount&) = delete;
  ChildRunCount& operator=(const ChildRunCount&) = delete;
  /// Whether the flag refuses runs: its end_child_runs() has begun.
  bool refused() const { return refused_; }

 private:
  ShutdownFlag* const shutdown_;
  const bool refused_;
};

// The descriptors a run watches, in this order: the bits of ChildWatch::Seen.
constexpr size_t kOut = 0;
constexpr size_t kStop = 1;

// Nearly every child has ended this soon after its start, having written
// less than a pipe holds. Until then only its end (or the stop) wakes the
// runner, so that its output, the end of its pipe and its end cost one
// wake-up instead of three; a child still running then has its pipe watched
// and read as it fills.
constexpr std::chrono::milliseconds kQuietStart{50};

// The read end of a child's output pipe and where its bytes go. It is read
// only when it has data or its end (the watch said so, or the system counts
// its bytes), so no read waits for an end-of-file that a descendant of the
// child may hold off.
class OutputPipe {
 public:
  OutputPipe(const Fd& read_end, std::string& out) : fd_(read_end.get()), sink_(out) {}

  /// Has `watch` watch the pipe from now on.
  void watch_with(ChildWatch& watch) const { watch.add(kOut, fd_); }

  /// Reads once if `watch` saw the pipe readable, and stops watching it at
  /// its end.
  void read_ready(const ChildWatch::Seen& seen, ChildWatch& watch) {
    if ((seen.readable & (1u << kOut)) == 0 || fd_ < 0) return;
    read_once();
    if (fd_ < 0) watch.forget(kOut);
  }

  /// Takes what the pipe holds now and no more, so that a descendant that
  /// goes on writing cannot keep the caller here.
  void take_what_is_there() {
    int available = 0;
    if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &available) != 0) return;
    for (size_t taken = 0; taken < static_cast<size_t>(available);) {
      const size_t count = read_once();
      if (count == 0) break;
      taken += count;
    }
  }

 private:
  // One read; the pipe's end, or an error, closes it for us. The number of
  // bytes read.
  size_t read_once() {
    std::array<char, 4096> buffer;
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n > 0) {
      sink_.append(buffer.data(), static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0 || errno != EINTR) fd_ = -1;
    return 0;
  }

  int fd_;  // -1 once closed for us
  std::string& sink_;
};

// Waits for the child to end, reading its pipe once kQuietStart has passed,
// and reaps it. Whether it exited with code 0, or nothing when it still runs
// at `deadline` on `clock` or the shutdown flag is set.
std::optional<bool> await_end(pid_t pid, OutputPipe& pipe, ChildWatch& watch, AwakeClock clock,
                              nanoseconds deadline) {
  const nanoseconds quiet_end = clock() + kQuietStart;
  bool pipe_watched = false;
  for (;;) {
    const nanoseconds now = clock();
    if (now >= deadline) return std::nullopt;
    if (!pipe_watched && now >= quiet_end) {
      pipe.watch_with(watch);
      pipe_watched = true;
    }
    const nanoseconds until = pipe_watched ? deadline : std::min(deadline, quiet_end);
    const ChildWatch::Seen seen =
        watch.wait(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (!watch.usable()) return std::nullopt;
    pipe.read_ready(seen, watch);
    if ((seen.readable & (1u << kStop)) != 0) return std::nullopt;
    if (seen.child_ended) return wait_for_success(pid);
  }
}

// Runs as run_captured() tells, stopping with `shutdown` unless it is null.
ProcessOutput run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds time_limit, AwakeClock clock, ShutdownFlag* shutdown) {
  ProcessOutput result;
  const ChildRunCount counted(shutdown);
  if (counted.refused()) return result;
  // A run that starts once the flag is set has nothing left to watch it for.
  const bool stopping = shutdown != nullptr && shutdown->is_set();
  if (stopping) time_limit = std::min(time_limit, kLimitWhileStopping);
  const int stop_fd = shutdown != nullptr && !stopping ? shutdown->fd() : -1;

  const Result<std::array<int, 2>> pipe_ends = open_pipe();
  if (!pipe_ends) return result;
  Fd out_read(pipe_ends.value()[0]);
  Fd out_write(pipe_ends.value()[1]);
  FileActions actions;
  actions.open_null_as(STDIN_FILENO, O_RDONLY);
  actions.dup_as(out_write.get(), STDOUT_FILENO);
  actions.open_null_as(STDERR_FILENO, O_WRONLY);
  const Result<pid_t> started = spawn(program, args, actions);
  if (!started) return result;
  const pid_t pid = started.value();

  // Only the child, and what it starts, may hold the write end now.
  out_write.reset();
  OutputPipe pipe(out_read, result.out);
  const std::array<int, 2> watched = {-1, stop_fd};
  ChildWatch watch(pid, watched);
  const std::optional<bool> exited_well =
      watch.usable() ? await_end(pid, pipe, watch, clock, clock() + time_limit) : std::nullopt;
  if (!exited_well) {
    ::kill(pid, SIGKILL);
    wait_for_success(pid);
  }
  pipe.take_what_is_there();
  result.succeeded = exited_well.value_or(false);
  return result;
}

}  // namespace

ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit, AwakeClock clock) {
  return run(program, args, time_limit, clock, nullptr);
}

ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           ShutdownFlag* shutdown) {
  return run(program, args, kChildTimeLimit, awake_time, shutdown);
}

Result<void> run_inherited(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  const Result<pid_t> started = spawn(program, args, actions);
  if (!started) return Error{started.error()};
  if (!wait_for_success(started.value())) return Error{program + ": did not exit with code 0"};
  return {};
}

}  // namespace veltra
