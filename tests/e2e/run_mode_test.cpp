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
#include "support/fake_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::host_name;

class RunModeTest : public test::AgentTest {
 protected:
  RunModeTest() { point_at(server_.base_url()); }

  FakeServer server_;
};

TEST_F(RunModeTest, StartsLogsAndSendsTheFirstHeartbeatAtOnce) {
  server_.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":42,"type":"probe"}}})"});
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server_.wait_for("terminalReportTask", 1));
  const auto heartbeats = server_.requests_to("terminalHeartbeat");
  EXPECT_EQ(heartbeats.front().body,
            R"({"client_version":"0.1.0","device_id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",)"
            R"("hostname":")" +
                host_name() +
                R"(","ip":"192.168.1.20","mac":"a4:83:e7:12:34:56","platform":"macos",)"
                R"("timestamp":"2024-05-06 07:08:09"})");
  // Nothing but the heartbeat and its report within the first seconds.
  EXPECT_EQ(server_.requests().size(), 2u);
  ASSERT_TRUE(test::wait_until([&] { return log_has("上报成功"); }));
  const std::string url = server_.base_url();
  EXPECT_EQ(log(), std::string(kStamp) + "[Info] macOS Agent 启动 v0.1.0 服务器=" + url + "\n" +
                       kStamp +
                       "[Info] 设备: device_id=0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 hostname=" +
                       host_name() + " ip=192.168.1.20 mac=a4:83:e7:12:34:56 os=14.5\n\n" + kStamp +
                       "[Info] [通信服务] 心跳发送成功\n" + kStamp +
                       "[Info] [任务] 收到任务 task_id=42 type=probe\n" + kStamp +
                       "[Info] [任务] 任务 42 上报成功 (success)\n");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

// Its User-Agent names the libcurl the agent runs: the tests' own, which is
// the one scripts/test-libcurl puts under test when it names one.
TEST_F(RunModeTest, TheAgentRunsTheLibcurlOfTheTests) {
  const std::string running = curl_version_info(CURLVERSION_NOW)->version;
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
  ASSERT_TRUE(server_.wait_for("terminalGetWhitelist", 2, 40s));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GT(elapsed, 9500ms);
  EXPECT_LT(elapsed, 20s);  // start-up under a sanitizer on a busy machine included
  std::vector<std::string> order;
  for (const auto& request : server_.requests()) order.push_back(request.endpoint);
  EXPECT_EQ(order, (std::vector<std::string>{"terminalHeartbeat", "terminalPullPolicy",
                                             "terminalGetWhitelist", "terminalGetWhitelist"}));
  ASSERT_TRUE(test::wait_until([&] { return log_has("[白名单] 拉取成功"); }));
  EXPECT_TRUE(log_has("[Info] [策略] 拉取成功") || log_has("[Error] [策略] 拉取响应异常"));
}

TEST_F(RunModeTest, SecondInstanceIsRefusedAndLeavesTheFirstRunning) {
  test::AgentProcess& first = start();
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 1));
  ASSERT_TRUE(test::wait_until([&] { return log_has("心跳发送成功"); }));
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
  EXPECT_TRUE(log().ends_with(std::string(kStamp) + "[Info] Agent 退出\n"));
  EXPECT_TRUE(test::exists(app_dir() + "/agent.lock"));
}

TEST_F(RunModeTest, MarkerLeftByAnEndedInstanceDoesNotRefuse) {
  test::write_file(app_dir() + "/agent.lock", "");
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server_.wait_for("terminalHeartbeat", 1));
  EXPECT_TRUE(log_has("macOS Agent 启动 v0.1.0"));
  agent.signal(SIGKILL);  // ends without a word, as at logout
  agent.wait();

  test::AgentProcess& again = start();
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
    for (size_t at = 0; (at = log().find("已有实例在运行，退出", at)) != std::string::npos; ++at) {
      ++refused;
    }
    return refused == 3;
  }));
  // The three refused ones end; the one left goes on.
  const auto ended = [&] {
    return std::ranges::count_if(agents, [](auto* agent) { return agent->wait(0ms).has_value(); });
  };
  EXPECT_TRUE(test::wait_until([&] { return ended() == 3; })) << ended() << " ended";
  EXPECT_EQ(ended(), 3);
}

TEST_F(RunModeTest, ServerDownKeepsTheAgentRunningAndTrying) {
  const test::ClosedPort closed;
  point_at(closed.url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(test::wait_until([&] { return log_has("[白名单] 拉取 application 失败"); }, 30s));
  EXPECT_TRUE(log_has("[Error] [通信服务] 心跳失败: "));
  EXPECT_TRUE(log_has("Connection Failed: Connect error: Connection refused (os error 111)"));
  EXPECT_TRUE(log_has("[Error] [策略] 拉取失败: "));
  EXPECT_FALSE(log_has("[白名单] 拉取成功"));
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

TEST_F(RunModeTest, StartWithoutUsableDataFolderIsRefusedQuietly) {
  // A plain file where the data folder must be: no log, no marker, no request.
  std::filesystem::remove_all(app_dir());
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
  huge.rlim_cur = rlim_t{1} << 40;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < huge.rlim_cur) GTEST_SKIP() << "hard limit";
  ::setrlimit(RLIMIT_STACK, &huge);
  test::AgentProcess& agent = start();
  ::setrlimit(RLIMIT_STACK, &old);
  const std::optional<int> status = agent.wait(10s);
  if (!status) GTEST_SKIP() << "this kernel maps a 1 TiB stack (memory overcommit is unlimited)";
  EXPECT_NE(*status, 0);
  EXPECT_TRUE(agent.err().starts_with("failed to spawn thread: ")) << agent.err();
  EXPECT_EQ(agent.out(), "");
}

}  // namespace
}  // namespace veltra
