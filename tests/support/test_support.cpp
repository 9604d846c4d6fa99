#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "kit/descriptors.hpp"

namespace veltra::test {
namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream content;
  // An empty file gives an empty string, not nothing: the failed state this insertion then sets on
  // the stream does not affect str().
  content << file.rdbuf();
  return content.str();
}

bool exists(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link counts as existing even when its target
  // does not.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string repeated(std::string_view part, size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (size_t i = 0; i < count; ++i) out += part;
  return out;
}

void write_tool(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

void FakeTools::install(const std::string& dir) {
  fs::create_directories(dir);
  for (const char* program : {"sh", "cat", "sleep"}) {
    const std::string target = std::string("/bin/") + program;
    // With an error code the call does not throw when the link is already there, so install can
    // run again on the same folder.
    std::error_code ignored;
    fs::create_symlink(target, dir + "/" + program, ignored);
  }
  // The doubled backslash leaves \n in the script, and the shell's printf turns it into the line
  // feed that ends kOsVersion.
  write_tool(dir, "sw_vers", "printf '14.5\\n'");
  write_tool(dir, "ioreg",
             "printf '+-o Root  <class IOPlatformExpertDevice>\\n    \"IOPlatformUUID\" = "
             "\"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\\n'");
  write_tool(dir, "ipconfig", "[ \"$2\" = en0 ] && printf '192.168.1.20\\n' || exit 1");
  write_tool(dir, "ifconfig",
             "[ \"$1\" = en0 ] || exit 1\nprintf 'en0: flags=8863<UP>\\n\\tether a4:83:e7:12:34:56 "
             "\\n\\tinet 192.168.1.20\\n'");
  write_tool(dir, "date", "printf '2024-05-06 07:08:09\\n'");
}

namespace {

// A close-on-exec socket bound to 127.0.0.1 at a port the system chose,
// listening when `listen` says so.
int bind_loopback(bool listen, int& port) {
  const int fd = cloexec_socket(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, which lets the system choose, so getsockname must come
  // after bind to learn the real port. The descriptor is tested first, and a failure at any step
  // skips the rest.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listen && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Closed here because the caller never receives the descriptor once this throws. The port
    // argument is still untouched then.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

ClosedPort::ClosedPort() : fd_(bind_loopback(false, port_)) {}

ClosedPort::~ClosedPort() {
  ::close(fd_);
}

std::string ClosedPort::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int listen_on_loopback(int& port) {
  return bind_loopback(true, port);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  // Copied before the change below, since setenv and unsetenv may invalidate the pointer that
  // getenv returned.
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // An old value that was empty is set back to empty, whereas a variable that did not exist is
  // removed again. Objects for the same name must therefore end in the reverse order of their
  // making, as nested scopes do.
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

namespace {

/// "NAME=value" for each of `env`.
std::vector<std::string> assignments(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           const std::string& program) {
  // veltra-end-with-parent PARENT PROGRAM ARG... becomes PROGRAM ARG...
  const std::string leash = end_with_parent_path();
  std::vector<std::string> argv = {program};
  // With the launcher, a program P started from process 4321 gives launcher, 4321, P, and the
  // arguments follow; without it the list starts at P.
  if (!leash.empty()) argv = {leash, std::to_string(::getpid()), program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<Child> child =
      Child::start(argv, assignments(env), {"/dev/null", files_ / "out", files_ / "err"});
  if (!child) throw std::runtime_error("cannot start " + program);
  pid_ = child->pid();
  child_ = std::move(*child);
}

// Members are destroyed in reverse order, so child_ ends the process before files_, which holds
// its output, goes away.
AgentProcess::~AgentProcess() = default;

void AgentProcess::signal(int number) {
  child_->signal(number);
}

std::optional<int> AgentProcess::wait(std::chrono::milliseconds deadline) {
  // A status once obtained is kept, so later calls return it without waiting. A deadline that
  // passes stores nothing, and wait can be called again.
  if (!status_) {
    if (const std::optional<Exit> exit = child_->wait_for(deadline)) status_ = exit->code;
  }
  return status_;
}

std::string AgentProcess::out() const {
  // Can be read while the agent still runs, giving what it has written up to then; an unreadable
  // file counts as empty.
  return read_file(files_ / "out").value_or("");
}
std::string AgentProcess::err() const {
  return read_file(files_ / "err").value_or("");
}

Ran run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& program) {
  AgentProcess agent(args, env, program);
  Ran ran;
  ran.code = agent.wait(std::chrono::seconds(60)).value_or(-2);
  ran.out = agent.out();
  ran.err = agent.err();
  return ran;
}

std::map<std::string, std::string> agent_environment(const std::string& home,
                                                     const std::string& path,
                                                     std::optional<long> sleep_divisor) {
  std::map<std::string, std::string> env{{"HOME", home}, {"PATH", path}};
  // The child sees only this map, so the sanitizer options must be copied over; those not set here
  // stay absent.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  if (sleep_divisor) {
    env["LD_PRELOAD"] = VELTRA_SLEEP_PRELOAD_PATH;
    // A divisor of 100 gives "divide=100", under which a sleep of 5 seconds takes 50 milliseconds.
    env["VELTRA_SLEEP_RULE"] = "divide=" + std::to_string(*sleep_divisor);
    if (kAddressSanitizer) {
      // The preloaded library comes before the sanitizer runtime.
      std::string& options = env["ASAN_OPTIONS"];
      // Options are separated by colons: "a=1" becomes "a=1:verify_asan_link_order=0", while an
      // empty or missing value gets no leading colon.
      options += std::string(options.empty() ? "" : ":") + "verify_asan_link_order=0";
    }
  }
  return env;
}

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (const std::string& assignment : environment_with({})) {
    const size_t equals = assignment.find('=');
    if (equals != std::string::npos) {
      env.emplace(assignment.substr(0, equals), assignment.substr(equals + 1));
    }
  }
  return env;
}

std::string agent_path() {
  return VELTRA_AGENT_PATH;
}
std::string private_mounts_path() {
  return VELTRA_PRIVATE_MOUNTS_PATH;
}
std::string end_with_parent_path() {
  return VELTRA_END_WITH_PARENT_PATH;
}
std::string source_dir() {
  return VELTRA_SOURCE_DIR;
}

std::string host_name() {
  std::array<char, 256> buffer{};
  ::gethostname(buffer.data(), buffer.size());
  return buffer.data();
}

}  // namespace veltra::test
