#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <thread>

extern char** environ;

namespace veltra {
namespace {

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

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Spawn attributes shared by both forms: default signal dispositions and an
// empty signal mask in the child, whatever this process ignores or blocks.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
    // Close every descriptor that the file actions do not name.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attr_);
  }
  const posix_spawnattr_t* get() const {
    return &attr_;
  }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }

  void open_null_as(int target) {
    ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_RDONLY, 0);
  }
  void dup_as(int fd, int target) { ::posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void inherit(int target) {
#if defined(__APPLE__)
    ::posix_spawn_file_actions_addinherit_np(&actions_, target);
#else
    (void)target;
#endif
  }
  // Descriptors that a library opened without close-on-exec never reach the child.
  void close_the_rest() {
#if !defined(__APPLE__)
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
#endif
  }
  const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_;
};

bool spawn(const std::string& program, const std::vector<std::string>& args,
           const FileActions& actions, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  SpawnAttributes attributes;
  return ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                        environ) == 0;
}

bool wait_for_success(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The read ends of a child's two output pipes and where their bytes go. The
// ends are non-blocking, so that what is in a pipe can be taken without
// waiting for an end-of-file that a descendant of the child may hold off.
class OutputPipes {
 public:
  OutputPipes(const Fd& out_pipe, const Fd& err_pipe, std::string& out, std::string& err)
      : fds_{pollfd{out_pipe.get(), POLLIN, 0}, pollfd{err_pipe.get(), POLLIN, 0}},
        sinks_{&out, &err} {
    for (const pollfd& entry : fds_) {
      ::fcntl(entry.fd, F_SETFL, ::fcntl(entry.fd, F_GETFL) | O_NONBLOCK);
    }
  }

  bool open() const { return fds_[0].fd >= 0 || fds_[1].fd >= 0; }

  /// Waits up to `timeout` for data or an end on either pipe and reads what
  /// came.
  void read_ready(std::chrono::milliseconds timeout) {
    if (::poll(fds_.data(), fds_.size(), static_cast<int>(timeout.count())) <= 0) return;
    for (size_t k = 0; k < fds_.size(); ++k) {
      if (fds_[k].fd >= 0 && fds_[k].revents != 0) read_once(k);
    }
  }

  /// Takes what each pipe holds now and no more, so that a descendant that
  /// goes on writing cannot keep the caller here.
  void take_what_is_there() {
    for (size_t k = 0; k < fds_.size(); ++k) {
      int available = 0;
      if (fds_[k].fd < 0 || ::ioctl(fds_[k].fd, FIONREAD, &available) != 0) continue;
      for (size_t taken = 0; taken < static_cast<size_t>(available);) {
        const size_t count = read_once(k);
        if (count == 0) break;
        taken += count;
      }
    }
  }

 private:
  // One read from pipe `k`; its end, or an error, closes it for us. The
  // number of bytes read.
  size_t read_once(size_t k) {
    std::array<char, 4096> buffer;
    const ssize_t n = ::read(fds_[k].fd, buffer.data(), buffer.size());
    if (n > 0) {
      sinks_[k]->append(buffer.data(), static_cast<size_t>(n));
      return static_cast<size_t>(n);
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) fds_[k].fd = -1;
    return 0;
  }

  std::array<pollfd, 2> fds_;  // a closed pipe has fd -1, which poll skips
  std::array<std::string*, 2> sinks_;
};

using Clock = std::chrono::steady_clock;

// While the pipes are open, the child's end normally shows as their end. A
// descendant that holds them hides it, so the child is also asked for at
// least this often.
constexpr std::chrono::milliseconds kLongestPipeWait{50};
// A child that has closed its pipes is asked for after a pause that starts
// short (it is most likely just ending) and grows up to the same bound.
constexpr std::chrono::microseconds kFirstPause{100};

// Reads the pipes until the child has ended, and reaps it. Whether it exited
// with code 0, or nothing when it still runs at `deadline`.
std::optional<bool> await_end(pid_t pid, OutputPipes& pipes, Clock::time_point deadline) {
  std::chrono::microseconds pause = kFirstPause;
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (reaped < 0 && errno != EINTR) return false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    if (pipes.open()) {
      pipes.read_ready(
          std::min(kLongestPipeWait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    } else {
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min<std::chrono::microseconds>(pause * 2, kLongestPipeWait);
    }
  }
}

}  // namespace

ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds time_limit) {
  ProcessOutput result;
  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return result;

  FileActions actions;
  actions.open_null_as(STDIN_FILENO);
  actions.dup_as(out_write.get(), STDOUT_FILENO);
  actions.dup_as(err_write.get(), STDERR_FILENO);
  actions.close_the_rest();
  pid_t pid = 0;
  if (!spawn(program, args, actions, pid)) return result;

  // Only the child, and what it starts, may hold the write ends now.
  out_write.reset();
  err_write.reset();
  OutputPipes pipes(out_read, err_read, result.out, result.err);
  const std::optional<bool> exited_well = await_end(pid, pipes, Clock::now() + time_limit);
  if (!exited_well) {
    ::kill(pid, SIGKILL);
    wait_for_success(pid);
  }
  pipes.take_what_is_there();
  result.succeeded = exited_well.value_or(false);
  return result;
}

bool run_inherited(const std::string& program, const std::vector<std::string>& args) {
  FileActions actions;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) actions.inherit(fd);
  actions.close_the_rest();
  pid_t pid = 0;
  return spawn(program, args, actions, pid) && wait_for_success(pid);
}

}  // namespace veltra
