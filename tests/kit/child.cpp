#include "kit/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "kit/descriptors.hpp"
#include "kit/serve.hpp"

extern char** environ;  // POSIX has the program declare it; macOS's headers do not

namespace veltra::test {
namespace {

// The result points into `texts`, which must outlive it unchanged. The closing null marks the end
// of the list, as exec-style calls require.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

double seconds_of(const rusage& usage) {
  const auto value = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return value(usage.ru_utime) + value(usage.ru_stime);
}

/// Starts `argv` with `env` and the file actions `actions`; the process id,
/// or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const posix_spawn_file_actions_t* actions) {
  if (argv.empty()) return -1;
  std::vector<char*> args = pointers_to(argv);
  std::vector<char*> envp = pointers_to(env);
  pid_t pid = -1;
  // The call returns its error number instead of setting errno, and `pid` is not to be relied on
  // after a failure, hence the explicit -1.
  if (::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), envp.data()) != 0) return -1;
  return pid;
}

/// Reads both `ends` (a pipe's read ends, -1 for none) to their end into
/// `out`, `err`. With one pipe left it only blocks in read(): a poll() first
/// would cost a wake-up more for each read, which the benchmarks count.
void read_all(int (&ends)[2], std::string& out, std::string& err) {
  std::array<char, 4096> buffer;
  // Both pipes are drained together: a child blocked on a full error pipe would never finish the
  // output that a one-after-the-other reader waits for.
  while (ends[0] >= 0 || ends[1] >= 0) {
    pollfd polled[2] = {{ends[0], POLLIN, 0}, {ends[1], POLLIN, 0}};
    if (ends[0] < 0 || ends[1] < 0) {
      polled[ends[0] < 0 ? 1 : 0].revents = POLLIN;
    } else if (::poll(polled, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a pipe whose writer has gone may report only
      // POLLHUP, and read() then returns the 0 that closes it.
      if (ends[i] < 0 || polled[i].revents == 0) continue;
      const ssize_t n = ::read(ends[i], buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? out : err).append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(ends[i]);
        // Also tells run_to_end() that this end is already closed.
        ends[i] = -1;
      }
    }
  }
}

std::string name_of(const std::string& assignment) {
  return assignment.substr(0, assignment.find('='));
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string assignment(*entry);
    bool replaced = false;
    for (const std::string& change : changes) replaced |= name_of(change) == name_of(assignment);
    if (!replaced) env.push_back(assignment);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

std::optional<Child> Child::start(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const Stdio& stdio) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!stdio.in.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdio.in.c_str(), O_RDONLY, 0);
  }
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!stdio.out.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdio.out.c_str(), kWrite, 0644);
  }
  if (!stdio.err.empty()) {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stdio.err.c_str(), kWrite, 0644);
  }
  const pid_t pid = spawn(argv, env, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) return std::nullopt;
  return Child(pid);
}

Child::~Child() {
  // The check matters: kill() with -1 would signal every process this user may signal, not one
  // child.
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

bool Child::signal(int number) const {
  return pid_ >= 0 && ::kill(pid_, number) == 0;
}

std::optional<Exit> Child::wait() {
  return reap(true);
}

std::optional<Exit> Child::wait_for(std::chrono::milliseconds deadline) {
  std::optional<Exit> exit;
  // The condition keeps what it reaped, because a child can be collected only once and a second
  // call would find nothing.
  wait_until([&] { return (exit = reap(false)).has_value(); }, deadline);
  return exit;
}

std::optional<Exit> Child::stop() {
  // The wait has no limit, so the child must end on SIGTERM. A paused one acts on it only after
  // resume().
  if (!signal(SIGTERM)) return std::nullopt;
  return reap(true);
}

bool Child::pause() {
  if (!signal(SIGSTOP)) return false;
  int status = 0;
  pid_t ended = -1;
  // Without WUNTRACED, waitpid() would report only a child that ended and would block on one that
  // merely stopped.
  while ((ended = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return ended == pid_ && WIFSTOPPED(status);
}

bool Child::resume() {
  return signal(SIGCONT);
}

std::optional<Exit> Child::reap(bool block) {
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  pid_t ended = -1;
  while ((ended = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage)) < 0 && errno == EINTR) {
  }
  if (ended == 0) return std::nullopt;  // still running
  // Cleared even when wait4() failed. The system may reuse the number of a collected child, so a
  // later signal() or the destructor must not use it.
  pid_ = -1;
  if (ended < 0) return std::nullopt;
  return Exit{WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds_of(usage)};
}

std::optional<Ran> run_to_end(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, bool read_err) {
  int out[2];
  int err[2] = {-1, -1};
  if (!cloexec_pipe(out)) return std::nullopt;
  if (read_err && !cloexec_pipe(err)) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (read_err) {
    ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const pid_t pid = spawn(argv, env, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // A write end left open in this process would keep read_all() from ever seeing the end of the
  // pipe.
  if (read_err) ::close(err[1]);
  int ends[2] = {out[0], err[0]};
  Ran ran;
  if (pid >= 0) read_all(ends, ran.out, ran.err);
  for (const int end : ends) {
    if (end >= 0) ::close(end);
  }
  if (pid < 0) return std::nullopt;
  Child child(pid);
  // Waiting comes after reading, since a child blocked on a full pipe would never exit.
  const std::optional<Exit> exit = child.wait();
  ran.code = exit ? exit->code : -1;
  return ran;
}

}  // namespace veltra::test
