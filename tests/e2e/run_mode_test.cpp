// The resident agent as launchd runs it: the built binary without options, a
// private HOME, stand-in tools alone on PATH, and a fake management server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>

#include "support/agent_test.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::kHeartbeatSent;
using test::kWhitelistsFetched;
using test::management;

// Runs the agent in the background against a fake server inside the test and judges it by the
// requests the server recorded, the log in the data folder, and how the process ends. The fixture
// writes the server's address into the agent's configuration before the test body, so a body that
// wants another address must call point_at() again before start(). Requests and log lines appear
// asynchronously, so a test waits for the last one it needs before it compares the rest.
class RunModeTest : public test::AgentTest {
 protected:
  // Members are initialised before this body runs, so the server already has its address.
  RunModeTest() { point_at(server_.base_url()); }

  HttpServer server_{management()};
};

TEST_F(RunModeTest, StartsLogsAndSendsTheFirstHeartbeatAtOnce) {
  // The reply carries a task, so this one heartbeat must lead to a report without waiting for the
  // next cycle.
  server_.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":42,"type":"probe"}}})"});
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server_.wait_for("terminalReportTask", 1));
  const auto heartbeats = server_.requests_to("terminalHeartbeat");
  EXPECT_EQ(heartbeats.front().body, test::heartbeat_body(test::fake_tools_machine()));
  // Nothing but the heartbeat and its report within the first seconds.
  EXPECT_EQ(server_.requests().size(), 2u);
  // The server sees the report before the agent logs it; without this wait the full comparison
  // below could miss the fifth line.
  ASSERT_TRUE(test::wait_until([&] { return log_has(test::kReportSent); }));
  const std::string info = std::string(kStamp) + "[Info] ";
  EXPECT_EQ(log(), info + test::agent_started(server_.base_url()) + "\n" + info +
                       test::device_line(test::fake_tools_machine()) + "\n" + info +
                       kHeartbeatSent + "\n" + info + test::task_received(42, "probe") + "\n" +
                       info + test::task_reported(42, "success") + "\n");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

// Its User-Agent names the libcurl the agent runs: the tests' own, which is
// the one scripts/test-libcurl puts under test when it names one.
TEST_F(RunModeTest, TheAgentRunsTheLibcurlOfTheTests) {
  const std::string running = curl_version_info(CURLVERSION_NOW)->version;
  // Set only when a particular libcurl is under test; the check then proves that this process
  // loaded it, before the agent is compared with it.
  if (const char* under_test = std::getenv("VELTRA_TEST_LIBCURL")) {
    EXPECT_EQ(running, under_test);
  }
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 1));
  const httplib::Headers headers = server_.requests_to("terminalHeartbeat").front().headers;
  const auto user_agent = headers.find("User-Agent");
  ASSERT_NE(user_agent, headers.end());
  EXPECT_EQ(user_agent->second, "libcurl/" + running);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(RunModeTest, PolicyAndWhitelistsFollowAboutTenSecondsAfterStart) {
  const auto started = std::chrono::steady_clock::now();
  start();
  // Waits longer than the 20 s bound below, so an agent that is late by a little fails on the
  // measured time and not on a timeout.
  ASSERT_TRUE(server_.wait_for("terminalGetWhitelist", 2, 40s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The clock starts before the process does, so start-up can only lengthen the time; the bound
  // still leaves half a second below the ten.
  EXPECT_GT(elapsed, 9500ms);
  EXPECT_LT(elapsed, 20s);  // start-up under a sanitizer on a busy machine included
  std::vector<std::string> order;
  for (const auto& request : server_.requests()) order.push_back(request.endpoint);
  // One heartbeat only: the next is due 30 s after the first, well outside the bound above.
  EXPECT_EQ(order, (std::vector<std::string>{"terminalHeartbeat", "terminalPullPolicy",
                                             "terminalGetWhitelist", "terminalGetWhitelist"}));
  ASSERT_TRUE(test::wait_until([&] { return log_has(kWhitelistsFetched); }));
  // This test sets no policy reply, so either outcome will do; what matters is that the answer was
  // handled and logged.
  EXPECT_TRUE(log_has(std::string("[Info] ") + test::kPolicyFetched) ||
              log_has(std::string("[Error] ") + test::kPolicyUnexpected));
}

TEST_F(RunModeTest, SecondInstanceIsRefusedAndLeavesTheFirstRunning) {
  test::AgentProcess& first = start();
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 1));
  // The first agent must have finished logging its heartbeat, or that line could land after the
  // refusal and break the ends_with check.
  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatSent); }));
  const size_t requests = server_.requests().size();

  test::AgentProcess& second = start();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.out() + second.err(), "");
  const std::string refused = std::string(kStamp) + "[Error] 检测到已有实例在运行\n" + kStamp +
                              "[Error] 已有实例在运行，退出\n";
  EXPECT_TRUE(log().ends_with(refused)) << log();
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(first.wait(100ms), std::nullopt);  // still running

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(log().ends_with(std::string(kStamp) + "[Info] " + test::kAgentEnded + "\n"));
  // The marker outlives a clean end, so its presence alone cannot mean that an instance is
  // running.
  EXPECT_TRUE(test::exists(app_dir() + "/agent.lock"));
}

TEST_F(RunModeTest, MarkerLeftByAnEndedInstanceDoesNotRefuse) {
  test::write_file(app_dir() + "/agent.lock", "");
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 1));
  EXPECT_TRUE(log_has(test::kAgentStarting));
  agent.signal(SIGKILL);  // ends without a word, as at logout
  agent.wait();

  test::AgentProcess& again = start();
  // The server's count runs across both agents: one heartbeat came from the killed one, so the
  // second must be the new one's.
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 2));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_FALSE(log_has("已有实例在运行"));
}

TEST_F(RunModeTest, RacingStartsLeaveExactlyOneRunning) {
  std::vector<test::AgentProcess*> agents;
  for (int i = 0; i < 4; ++i) agents.push_back(&start());
  ASSERT_TRUE(test::wait_until([&] {
    size_t refused = 0;
    // Counts matches in the shared log: each search starts one byte past the previous match, and
    // npos ends the loop. The text is that of the second refusal line, which a refused agent
    // writes once.
    for (size_t at = 0; (at = log().find("已有实例在运行，退出", at)) != std::string::npos; ++at) {
      ++refused;
    }
    return refused == 3;
  }));
  // The three refused ones end; the one left goes on.
  const auto ended = [&] {
    // A zero timeout polls without blocking; an agent still running gives no value and is not
    // counted.
    return std::ranges::count_if(agents, [](auto* agent) { return agent->wait(0ms).has_value(); });
  };
  // An agent logs its refusal before it exits, so three log lines do not yet mean three ended
  // processes.
  EXPECT_TRUE(test::wait_until([&] { return ended() == 3; })) << ended() << " ended";
  EXPECT_EQ(ended(), 3);
}

TEST_F(RunModeTest, ServerDownKeepsTheAgentRunningAndTrying) {
  const test::ClosedPort closed;
  point_at(closed.url());
  test::AgentProcess& agent = start();
  // The application whitelist is the last request of the policy round, so by now the heartbeat and
  // policy failures are in the log too.
  ASSERT_TRUE(
      test::wait_until([&] { return log_has(test::whitelist_failed("application")); }, 30s));
  EXPECT_TRUE(log_has(std::string("[Error] ") + test::kHeartbeatFailed));
  EXPECT_TRUE(log_has("Connection Failed: Connect error: Connection refused (os error 111)"));
  EXPECT_TRUE(log_has(std::string("[Error] ") + test::kPolicyFailed));
  EXPECT_FALSE(log_has(kWhitelistsFetched));
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(RunModeTest, StartWithoutUsableDataFolderIsRefusedQuietly) {
  // A plain file where the data folder must be: no log, no marker, no request.
  std::filesystem::remove_all(app_dir());
  // The fixture's configuration went with the folder, and a plain file now keeps the agent from
  // creating it again.
  test::write_file(app_dir(), "");
  test::AgentProcess& agent = start();
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.out() + agent.err(), "");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RunModeTest, WorkerThatCannotStartEndsTheAgentWithAMessage) {
  if (test::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's fixed memory layout has no room for a 1 TiB stack: "
                    "the agent would stop at start-up, before any thread";
  }
  // A stack limit of 1 TiB becomes the default thread stack size, which the
  // kernel refuses to map; the child inherits the limit from here.
  rlimit old{};
  ::getrlimit(RLIMIT_STACK, &old);
  rlimit huge = old;
  // The shift is done in rlim_t because 1 << 40 would overflow an int; the result is
  // 1,099,511,627,776 bytes.
  huge.rlim_cur = rlim_t{1} << 40;
  // A soft limit cannot be raised above the hard one, so with a lower hard limit the case cannot
  // be set up.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < huge.rlim_cur) GTEST_SKIP() << "hard limit";
  ::setrlimit(RLIMIT_STACK, &huge);
  // The limit is in force only around this call: the child keeps it, while threads of the test
  // process are not left with it.
  test::AgentProcess& agent = start();
  ::setrlimit(RLIMIT_STACK, &old);
  const std::optional<int> status = agent.wait(10s);
  if (!status) GTEST_SKIP() << "this kernel maps a 1 TiB stack (memory overcommit is unlimited)";
  // Unlike a refused start, which ends with 0, a worker that cannot start must give a failing
  // status.
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(agent.err().starts_with("failed to spawn thread: ")) << agent.err();
  EXPECT_EQ(agent.out(), "");
}

}  // namespace
}  // namespace veltra
