#include "children.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/descriptors.hpp"

extern char** environ;

namespace veltra::bench {
namespace {

double seconds_of(const rusage& usage) {
  const auto value = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return value(usage.ru_utime) + value(usage.ru_stime);
}

std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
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

std::optional<std::string> run_plain(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  int fds[2];
  if (!test::cloexec_pipe(fds)) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args = pointers_to(argv);
  std::vector<char*> envp = pointers_to(env);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  std::array<char, 4096> buffer;
  for (ssize_t n; !failed && (n = ::read(fds[0], buffer.data(), buffer.size())) != 0;) {
    if (n > 0) out.append(buffer.data(), static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  ::close(fds[0]);
  if (failed) return std::nullopt;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage);
}

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return seconds_of(usage);
}

std::optional<ProcessCpu> process_cpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name may hold spaces; the fields after it do not.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Fields 14-17 of stat (utime, stime, cutime, cstime); field 3 is values[0].
  if (values.size() < 15) return std::nullopt;
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessCpu cpu;
  cpu.own = (std::stod(values[11]) + std::stod(values[12])) * tick;
  cpu.children = (std::stod(values[13]) + std::stod(values[14])) * tick;
  return cpu;
}

std::optional<Memory> memory_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!file) return std::nullopt;
  Memory memory;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    if (!(fields >> name >> kib)) continue;
    if (name == "Rss:") memory.rss_kib = kib;
    if (name == "Private_Clean:" || name == "Private_Dirty:") memory.private_kib += kib;
    if (name == "Private_Dirty:") memory.private_dirty_kib = kib;
  }
  return memory;
}

std::optional<Child> Child::start(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env) {
  std::vector<char*> args = pointers_to(argv);
  std::vector<char*> envp = pointers_to(env);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) {
    return std::nullopt;
  }
  return Child(pid);
}

Child::~Child() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  reap(false);
}

std::optional<double> Child::stop() {
  if (pid_ < 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  return reap(false);
}

bool Child::pause() {
  if (pid_ < 0 || ::kill(pid_, SIGSTOP) != 0) return false;
  int status = 0;
  pid_t ended = -1;
  while ((ended = ::waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  return ended == pid_ && WIFSTOPPED(status);
}

bool Child::resume() {
  return pid_ >= 0 && ::kill(pid_, SIGCONT) == 0;
}

std::optional<double> Child::wait() {
  return reap(true);
}

std::optional<double> Child::reap(bool want_clean_exit) {
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  pid_t ended = -1;
  while ((ended = ::wait4(pid_, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (ended < 0) return std::nullopt;
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (want_clean_exit && !clean) return std::nullopt;
  return seconds_of(usage);
}

}  // namespace veltra::bench
