// Helpers shared by the tests: stand-in tools written as small shell
// scripts, running the built agent, ports, the environment. The temporary
// folders, the waiting for a condition, starting processes, reading the
// agent's log and the test CA come from the test kit (tests/kit), which the
// benchmarks use too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/child.hpp"
#include "kit/serve.hpp"
#include "kit/temp_dir.hpp"

namespace veltra::test {

/// Whether this test program, and so the agent beside it, is built with
/// AddressSanitizer or ThreadSanitizer (GCC and clang say so differently).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRA_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VELTRA_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELTRA_TEST_ASAN)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || defined(VELTRA_TEST_TSAN)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

/// Writes `content` to `path`, creating missing folders.
void write_file(const std::string& path, const std::string& content);
/// The content of `path`, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
bool exists(const std::string& path);

/// `part` written `count` times one after the other.
std::string repeated(std::string_view part, size_t count);

/// Writes an executable "#!/bin/sh" script named `name` into `dir`.
void write_tool(const std::string& dir, const std::string& name, const std::string& body);

/// A tool folder holding stand-ins for sw_vers, ioreg, ipconfig, ifconfig and
/// date with fixed, known output, plus links to the few system programs the
/// scripts themselves need (sh, cat, sleep). Tests put it alone on PATH.
struct FakeTools {
  static constexpr const char* kOsVersion = "14.5\n";
  static constexpr const char* kDeviceId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  static constexpr const char* kIp = "192.168.1.20";
  static constexpr const char* kMac = "a4:83:e7:12:34:56";
  static constexpr const char* kTimestamp = "2024-05-06 07:08:09";

  /// Writes every stand-in into `dir`.
  static void install(const std::string& dir);
};

/// A port on 127.0.0.1 where nobody listens, kept so for the life of the
/// object: it is bound but never listening, so a connection is refused and no
/// other test can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  // Declared before the socket, whose initialisation sets it: declared after,
  // its own initialiser would set it back to 0.
  int port_ = 0;
  int fd_ = -1;
};

/// A close-on-exec socket listening on 127.0.0.1 at a port the system
/// chose, which goes into `port`. Throws std::runtime_error when it cannot.
int listen_on_loopback(int& port);

/// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// The environment for the resident agent in a test: `home` as HOME, `path`
/// alone on PATH and the sanitizer options of the test itself; with
/// `sleep_divisor`, the sleep preload (kit/sleep_preload.cpp) under its rule
/// "divide", so that every sleep of a second or more is that many times
/// shorter.
std::map<std::string, std::string> agent_environment(const std::string& home,
                                                     const std::string& path,
                                                     std::optional<long> sleep_divisor);

/// The environment of this process (environment_with({}) by name).
std::map<std::string, std::string> current_environment();

/// The path of the built agent.
std::string agent_path();
/// The path of the built veltra-private-mounts launcher (empty where it is not built).
std::string private_mounts_path();

/// The path of the built veltra-end-with-parent launcher (empty where it is not built).
std::string end_with_parent_path();

/// `program` (the built agent, a copy of it, a launcher that becomes it, or
/// another program of ours) running in the background with `args` and
/// exactly `env`, its standard input on the null device and its output
/// going to files. Where veltra-end-with-parent is built, the program starts
/// through it: it keeps its process id, and the kernel kills it when the
/// thread that made the object ends, so a test program that dies (killed at
/// its time limit, say) takes its agents with it. Make the object on the
/// thread that outlives the agent, as the test's own thread does. Throws
/// std::runtime_error when the program cannot start.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::string& program = agent_path());
  ~AgentProcess();  // ends the process with SIGKILL if it still runs, and waits for it
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int number);
  /// Waits up to `deadline` for the exit; the status, or nothing if still running.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

 private:
  TempDir files_;
  std::optional<Child> child_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

/// Runs `program` as AgentProcess does and waits up to 60 s for its end.
/// Its exit code (-1 when a signal ended it, -2 when it had not ended by
/// then and was killed) and what it wrote.
Ran run_agent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& program = agent_path());

/// The source tree.
std::string source_dir();

/// This machine's host name, as gethostname() gives it.
std::string host_name();

}  // namespace veltra::test
