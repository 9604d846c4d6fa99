// The built agent on a Mac that misbehaves: tools that hang or leave a helper
// holding their output, a parent that hands down an ignored SIGCHLD or
// blocked stop signals, and a config.json that is no plain file. Each case
// runs the real binary with a private HOME and stand-in tools alone on PATH.
//
// Two cases wait for the real 10 s limit on a child; the short limits are
// tested on the process runner itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include "support/agent_test.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HttpServer;
using test::kAgentEnded;
using test::kAgentStarting;
using test::kDeviceLine;
using test::management;

// Ends, when the test is over, the agents started in `machine` and then the
// helpers that stand-in tools left behind and named in "<tool>.pid" files of
// its tool folder.
class HelperReaper {
 public:
  explicit HelperReaper(test::AgentHome& machine) : machine_(machine) {}
  ~HelperReaper() {
    machine_.end_agents();
    for (const auto& entry : fs::directory_iterator(machine_.tools().path())) {
      if (entry.path().extension() != ".pid") continue;
      const std::string text = test::read_file(entry.path()).value_or("");
      if (!text.empty()) ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
    }
  }
  HelperReaper(const HelperReaper&) = delete;
  HelperReaper& operator=(const HelperReaper&) = delete;

 private:
  test::AgentHome& machine_;
};

// True once the process named in `pid_file` is gone and has been waited
// for: a zombie still answers kill(pid, 0).
bool reaped(const std::string& pid_file) {
  const std::string text = test::read_file(pid_file).value_or("");
  return !text.empty() && ::kill(static_cast<pid_t>(std::stol(text)), 0) != 0 && errno == ESRCH;
}

class BrokenMachineTest : public test::AgentTest {};

TEST_F(BrokenMachineTest, InfoOutlivesToolsThatHangOrLeaveAHelperHoldingTheirOutput) {
  const struct {
    const char* name;
    const char* tool;
    const char* body;
    const char* expected;  // the part of the report the tool gives
    std::chrono::milliseconds at_least;
  } cases[] = {
      // The shell is killed at the limit; its sleep lives on with the pipes.
      {"hangs with a helper", "sw_vers", "sleep 60 & echo $! > \"$0.pid\"; wait",
       "os_version: \ncpu_count: ", 9500ms},
      {"exits, helper holds stdout", "sw_vers", "printf '14.5\\n'; sleep 60 & echo $! > \"$0.pid\"",
       "os_version: 14.5\n\ncpu_count: ", 0ms},
      {"exits, helper holds stderr", "ioreg",
       "sleep 60 >/dev/null & echo $! > \"$0.pid\"\n"
       "printf '  \"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\\n'",
       "device_id: 0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\n", 0ms},
  };
  for (const auto& c : cases) {
    test::AgentHome machine;
    test::write_tool(machine.tools().path(), c.tool, c.body);
    HelperReaper reaper(machine);
    const auto started = Clock::now();
    const test::Ran run = test::run_agent({"--info"}, machine.environment());
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(run.code, 0) << c.name;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.name << ":\n" << run.out;
    EXPECT_NE(run.out.find("mac: a4:83:e7:12:34:56\n"), std::string::npos) << c.name;
    EXPECT_GE(elapsed, c.at_least) << c.name;
    EXPECT_LT(elapsed, c.at_least + 8s) << c.name;
  }
}

TEST_F(BrokenMachineTest, DateThatHangsOnceStampsOneLine1970AndTheAgentGoesOn) {
  test::write_tool(tools().path(), "date",
                   "if [ ! -e \"$0.pid\" ]; then echo $$ > \"$0.pid\"; exec sleep 60; fi\n"
                   "printf '2024-05-06 07:08:09\\n'");
  HttpServer server(management());
  point_at(server.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server.wait_for("terminalHeartbeat", 1, 40s));
  EXPECT_TRUE(reaped(tools() / "date.pid"));
  EXPECT_NE(server.requests_to("terminalHeartbeat")
                .front()
                .body.find(R"("timestamp":"2024-05-06 07:08:09")"),
            std::string::npos);
  // The file is named after the first line, which the hung date stamped.
  ASSERT_TRUE(test::wait_until([&] { return log("19700101").find("心跳") != std::string::npos; }));
  EXPECT_TRUE(
      log("19700101").starts_with(std::string("[1970-01-01 00:00:00] [Info] ") + kAgentStarting))
      << log("19700101");
  EXPECT_NE(log("19700101").find(std::string(kStamp) + "[Info] " + kDeviceLine + "0A1B2C3D"),
            std::string::npos);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(BrokenMachineTest, StopKillsAndReapsEveryChildInFlightAtOnce) {
  const struct {
    const char* name;
    const char* tool;
    const char* body;  // hangs, naming itself in "<tool>...pid"
    const char* hung;  // the pid file that shows a run hanging
    int stop;
    bool requests;  // whether the hang comes after the first request
  } cases[] = {
      // From its third run on: the first heartbeat's timestamp, in a worker.
      {"date in a worker", "date",
       "n=0; [ -e \"$0.count\" ] && read n < \"$0.count\"; echo $((n + 1)) > \"$0.count\"\n"
       "if [ \"$n\" -ge 2 ]; then echo $$ > \"$0.$n.pid\"; exec sleep 60; fi\n"
       "printf '2024-05-06 07:08:09\\n'",
       "date.2.pid", SIGTERM, true},
      {"sw_vers at start-up", "sw_vers", "echo $$ > \"$0.pid\"; exec sleep 60", "sw_vers.pid",
       SIGINT, false},
  };
  for (const auto& c : cases) {
    test::AgentHome machine;
    test::write_tool(machine.tools().path(), c.tool, c.body);
    HelperReaper reaper(machine);
    HttpServer server(management());
    machine.point_at(server.base_url());
    test::AgentProcess& agent = machine.start();
    ASSERT_TRUE(test::wait_until([&] {
      return !test::read_file(machine.tools() / c.hung).value_or("").empty();
    })) << c.name;

    const auto stopped = Clock::now();
    agent.signal(c.stop);
    EXPECT_EQ(agent.wait(), 0) << c.name;
    const auto took = Clock::now() - stopped;
    // The child would otherwise hold the agent until its 10 s limit.
    EXPECT_LT(took, 3s) << c.name;
    std::cout << c.name << ": stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // Runs started after the stop hang too; one killed before it wrote its
    // pid leaves an empty file.
    for (const auto& entry : fs::directory_iterator(machine.tools().path())) {
      if (entry.path().extension() != ".pid" || fs::is_empty(entry.path())) continue;
      EXPECT_TRUE(reaped(entry.path())) << c.name << ": " << entry.path();
    }
    EXPECT_TRUE(reaped(machine.tools() / c.hung)) << c.name;
    const std::string log = machine.log();
    EXPECT_TRUE(log.ends_with(std::string("[Info] ") + kAgentEnded + "\n")) << c.name << ":\n"
                                                                            << log;
    EXPECT_EQ(!server.requests().empty(), c.requests) << c.name;
  }
}

// What a parent may leave behind for the agent: an ignored SIGCHLD (every
// child is reaped by the kernel, so waiting for one fails) and blocked
// signals. Both pass through exec; they hold for the life of the object.
class InheritedSignalState {
 public:
  InheritedSignalState(bool ignore_sigchld, const std::vector<int>& blocked) {
    if (ignore_sigchld) std::signal(SIGCHLD, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    for (int signal : blocked) sigaddset(&set, signal);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  }
  ~InheritedSignalState() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    std::signal(SIGCHLD, SIG_DFL);
  }
  InheritedSignalState(const InheritedSignalState&) = delete;
  InheritedSignalState& operator=(const InheritedSignalState&) = delete;

 private:
  sigset_t old_mask_;
};

TEST_F(BrokenMachineTest, SignalStateLeftByTheParentChangesNothing) {
  const struct {
    const char* name;
    bool ignore_sigchld;
    std::vector<int> blocked;
    int stop;
  } cases[] = {
      {"SIGCHLD ignored", true, {}, SIGTERM},
      {"SIGTERM blocked", false, {SIGTERM}, SIGTERM},
      {"SIGINT blocked", false, {SIGINT}, SIGINT},
      {"all of it", true, {SIGTERM, SIGINT, SIGCHLD}, SIGTERM},
  };
  for (const auto& c : cases) {
    test::AgentHome machine;
    HttpServer server(management());
    machine.point_at(server.base_url());
    test::AgentProcess* agent = nullptr;
    {
      // Only while the agent starts: this process must wait for it later.
      InheritedSignalState inherited(c.ignore_sigchld, c.blocked);
      agent = &machine.start();
    }
    ASSERT_TRUE(server.wait_for("terminalHeartbeat", 1)) << c.name;
    EXPECT_NE(machine.log().find(std::string(kStamp) + "[Info] " + kDeviceLine +
                                 test::FakeTools::kDeviceId + " hostname="),
              std::string::npos)
        << c.name;
    EXPECT_NE(server.requests_to("terminalHeartbeat")
                  .front()
                  .body.find(R"("mac":"a4:83:e7:12:34:56","platform":"macos")"),
              std::string::npos)
        << c.name;
    agent->signal(c.stop);
    EXPECT_EQ(agent->wait(), 0) << c.name;
    EXPECT_TRUE(machine.log().ends_with(std::string("[Info] ") + kAgentEnded + "\n")) << c.name;
  }
}

// What descriptor `fd` of process `pid` is open on, from /proc; nothing
// where the system has no /proc (macOS).
std::optional<std::string> open_on(pid_t pid, int fd) {
  std::error_code error;
  const fs::path target =
      fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
  if (error) return std::nullopt;
  return target.string();
}

TEST_F(BrokenMachineTest, StandardDescriptorsClosedByTheParentAreOpenedOnTheNullDevice) {
  // A supervisor or a shell line may start the agent with any of 0, 1 and 2
  // closed. Its own files must not land there (anything written to its
  // standard error would go into them), and every child must still start.
  const struct {
    const char* name;
    const char* closing;  // the launcher's redirections
    std::vector<int> closed;
  } cases[] = {
      {"all three", "<&- >&- 2>&-", {0, 1, 2}},
      {"standard input", "<&-", {0}},
      {"both outputs", ">&- 2>&-", {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::AgentHome machine;
    HttpServer server(management());
    machine.point_at(server.base_url());
    test::TempDir launchers;
    test::write_tool(launchers.path(), "closing", std::string("exec \"$@\" ") + c.closing);
    test::write_tool(machine.tools().path(), "launchctl",
                     "printf '%s %s\\n' \"$1\" \"$2\" >> \"$0.calls\"");
    const std::string launcher = launchers / "closing";

    test::AgentProcess& agent =
        machine.start({test::agent_path()}, machine.environment(), launcher);
    ASSERT_TRUE(server.wait_for("terminalHeartbeat", 1));
    // The tools ran: the stand-in date stamps every line, ioreg gave the id.
    EXPECT_TRUE(machine.log().starts_with(std::string(kStamp) + "[Info] " + kAgentStarting))
        << machine.log();
    EXPECT_TRUE(
        machine.log_has(std::string(kStamp) + "[Info] " + kDeviceLine + test::FakeTools::kDeviceId))
        << machine.log();
    // None of the agent's own files sits on a descriptor the parent closed
    // (the null device does; a sanitizer's runtime may briefly hold one).
    // Without /proc (macOS) the log and launchctl's run show it instead.
    for (int fd : c.closed) {
      const std::string target = open_on(agent.pid(), fd).value_or("/dev/null");
      EXPECT_EQ(target.find("/VeltraLite/"), std::string::npos) << "descriptor " << fd;
      EXPECT_FALSE(target.starts_with("pipe:")) << "descriptor " << fd << ": " << target;
    }
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait(), 0);
    EXPECT_TRUE(machine.log().ends_with(std::string("[Info] ") + kAgentEnded + "\n"));
    EXPECT_EQ(test::read_file(machine.app_dir() + "/agent.lock"), "");

    test::AgentProcess& install =
        machine.start({test::agent_path(), "--install"}, machine.environment(), launcher);
    EXPECT_EQ(install.wait(), 0);
    const std::string plist = machine.home() / "Library/LaunchAgents/com.veltra.agent.plist";
    EXPECT_EQ(test::read_file(machine.tools() / "launchctl.calls"), "load " + plist + "\n");
    EXPECT_TRUE(test::read_file(plist).value_or("").ends_with("</dict>\n</plist>\n"));
  }
}

TEST_F(BrokenMachineTest, ConfigThatIsNoPlainFileGivesTheDefaultAtOnce) {
  const std::string config = app_dir() + "/config.json";
  const struct {
    const char* name;
    std::function<void()> make;
    const char* url;
  } cases[] = {
      {"FIFO without a writer", [&] { ::mkfifo(config.c_str(), 0600); }, "http://localhost:8000"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config); },
       "http://localhost:8000"},
      {"over 1 MiB",
       [&] {
         test::write_file(config,
                          R"({"server_url":"http://127.0.0.1:9"})" + std::string(1 << 20, ' '));
       },
       "http://localhost:8000"},
      {"link to a plain file",
       [&] {
         test::write_file(home() / "elsewhere.json", R"({"server_url":"http://127.0.0.1:9"})");
         fs::create_symlink(home() / "elsewhere.json", config);
       },
       "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app_dir());
    fs::create_directories(app_dir());
    c.make();
    const auto started = Clock::now();
    const test::Ran run = test::run_agent({"--info"}, environment());
    EXPECT_LT(Clock::now() - started, 20s) << c.name;
    EXPECT_EQ(run.code, 0) << c.name;
    EXPECT_TRUE(run.out.starts_with("server_url: " + std::string(c.url) + "\ndevice_id: "))
        << c.name << ":\n"
        << run.out;
  }
}

}  // namespace
}  // namespace veltra
