#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

// Reads both pipes until each reaches its end, whichever has data first.
void drain(Fd& out_pipe, Fd& err_pipe, std::string& out, std::string& err) {
  std::array<char, 4096> buffer;
  std::array<pollfd, 2> fds = {pollfd{out_pipe.get(), POLLIN, 0},
                               pollfd{err_pipe.get(), POLLIN, 0}};
  std::array<std::string*, 2> sinks = {&out, &err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      const ssize_t n = ::read(fds[k].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[k]->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[k].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessOutput run_captured(const std::string& program, const std::vector<std::string>& args) {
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

  // Only the child may hold the write ends now, so the reads see end-of-file.
  out_write.reset();
  err_write.reset();
  drain(out_read, err_read, result.out, result.err);
  result.succeeded = wait_for_success(pid);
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
