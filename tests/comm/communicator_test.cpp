#include "comm/communicator.hpp"

#include <gtest/gtest.h>

#include "kit/agent_log.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/platform.hpp"
#include "support/test_support.hpp"
#include "support/unit_world.hpp"

namespace veltra {
namespace {

using test::HttpServer;
using test::kHeartbeatFailed;
using test::kHeartbeatSent;
using test::kPolicyFailed;
using test::kPolicyUnexpected;
using test::kUpdateFailed;
using test::management;
using test::Reply;
using test::TempDir;

// A Communicator against a management server (HttpServer), in a world of
// its own (a home, the stand-in tools alone on PATH).
class CommunicatorTest : public test::UnitWorld {
 protected:
  std::shared_ptr<Communicator> make(const std::string& server_url,
                                     const std::string& device_id = "D-1") {
    auto machine = std::make_shared<MachineInfo>();
    machine->hostname = "mac-01";
    machine->device_id = device_id;
    machine->ip = "192.168.1.20";
    machine->mac = "";
    machine->os_version = "14.5\n";
    return communicator(server_url, machine);
  }
  std::shared_ptr<Communicator> make() { return make(server_.base_url()); }

  std::string url(const std::string& endpoint) const { return server_.endpoint_url(endpoint); }

  HttpServer server_{management()};
};

const std::string kInfo = "[2024-05-06 07:08:09] [Info] ";
const std::string kError = "[2024-05-06 07:08:09] [Error] ";
using Lines = std::vector<std::string>;

TEST_F(CommunicatorTest, HeartbeatSendsTheSevenMembersInKeyOrder) {
  make()->heartbeat();
  const auto seen = server_.requests_to("terminalHeartbeat");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The whole body is compared as text, so a change in member order or spacing fails here too.
  EXPECT_EQ(seen[0].body, test::heartbeat_body({"D-1", "mac-01", "192.168.1.20", "", "14.5\n"}));
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(log_lines(), Lines{kInfo + kHeartbeatSent});
}

TEST_F(CommunicatorTest, HeartbeatRepliesAndTasks) {
  const std::string ok = kInfo + kHeartbeatSent;
  const auto received = [](std::int64_t id, std::string_view type) {
    return kInfo + test::task_received(id, type);
  };
  const auto reported = [](std::int64_t id, std::string_view status) {
    return kInfo + test::task_reported(id, status);
  };
  const struct {
    const char* name;
    Reply reply;
    Lines lines;
    size_t reports;
  } cases[] = {
      {"error code in a good reply", {200, R"({"code":500})"}, {ok}, 0},
      {"JSON null", {200, "null"}, {ok}, 0},
      {"array", {200, "[1,2]"}, {ok}, 0},
      {"probe task",
       {200, R"({"data":{"task":{"id":42,"type":"probe"}}})"},
       {ok, received(42, "probe"), reported(42, "success")},
       1},
      {"task without type",
       {200, R"({"data":{"task":{"id":7}}})"},
       {ok, received(7, "probe"), reported(7, "success")},
       1},
      {"type not a string",
       {200, R"({"data":{"task":{"id":7,"type":5}}})"},
       {ok, received(7, "probe"), reported(7, "success")},
       1},
      {"negative id",
       {200, R"({"data":{"task":{"id":-3}}})"},
       {ok, received(-3, "probe"), reported(-3, "success")},
       1},
      {"other type is not claimed",
       {200, R"({"data":{"task":{"id":8,"type":"shell"}}})"},
       {ok, received(8, "shell"), reported(8, "failed")},
       1},
      {"control characters escaped",
       {200, R"({"data":{"task":{"id":9,"type":"a\nb\r\t\u0001\u007f"}}})"},
       {ok, received(9, "a\\nb\\r\\t\\u0001\\u007f"), reported(9, "failed")},
       1},
      {"id zero", {200, R"({"data":{"task":{"id":0,"type":"probe"}}})"}, {ok}, 0},
      {"id as string", {200, R"({"data":{"task":{"id":"7"}}})"}, {ok}, 0},
      {"id as float", {200, R"({"data":{"task":{"id":7.0}}})"}, {ok}, 0},
      {"id beyond 64 bits", {200, R"({"data":{"task":{"id":9223372036854775808}}})"}, {ok}, 0},
      {"null task", {200, R"({"data":{"task":null}})"}, {ok}, 0},
      {"task list", {200, R"({"data":{"task":[{"id":1}]}})"}, {ok}, 0},
      {"data not an object", {200, R"({"data":"task"})"}, {ok}, 0},
      {"status 500",
       {500, "{}"},
       {kError + kHeartbeatFailed + url("terminalHeartbeat") + ": status code 500"},
       0},
      {"not JSON",
       {200, "<html>"},
       {kError + kHeartbeatFailed + "Failed to read JSON: expected value at line 1 column 1"},
       0},
      {"empty body",
       {200, ""},
       {kError + kHeartbeatFailed +
        "Failed to read JSON: EOF while parsing a value at line 1 column 0"},
       0},
  };
  for (const auto& c : cases) {
    TempDir logs;
    auto config = std::make_shared<Config>(Config::load_for_home(logs.path()));
    config->server_url = server_.base_url();
    server_.reply("terminalHeartbeat", c.reply);
    const size_t reports_before = server_.count("terminalReportTask");
    Communicator comm(config, std::make_shared<Logger>(logs / "Logs"),
                      std::make_shared<MachineInfo>(), std::chrono::seconds(5));
    comm.heartbeat();
    std::string expected;
    for (const auto& line : c.lines) expected += line + "\n";
    EXPECT_EQ(test::log_text(logs / "Logs", "20240506"), expected) << c.name;
    EXPECT_EQ(server_.count("terminalReportTask") - reports_before, c.reports) << c.name;
  }
}

TEST_F(CommunicatorTest, TaskReportBodies) {
  const struct {
    std::string reply;
    std::string report;
  } cases[] = {
      {R"({"data":{"task":{"id":42,"type":"probe"}}})",
       test::task_report_body(42, "success", test::kProbeNote)},
      {R"({"data":{"task":{"id":-3,"type":"run\"it"}}})",
       test::task_report_body(-3, "failed", test::kUnsupportedNote + std::string(R"(run\"it)"))},
  };
  auto comm = make();
  for (const auto& c : cases) {
    server_.reply("terminalHeartbeat", {200, c.reply});
    const size_t before = server_.requests_to("terminalReportTask").size();
    comm->heartbeat();
    const auto reports = server_.requests_to("terminalReportTask");
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back().body, c.report);
  }
}

TEST_F(CommunicatorTest, SameTaskTwiceIsReportedTwiceAndAFailedReportIsLogged) {
  server_.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":5}}})"});
  // The two replies are used in turn, so the first report succeeds and the second gets the 503.
  // Both heartbeats bring task 5, which shows that a repeated id is not filtered out.
  server_.replies("terminalReportTask", {{200, "{}"}, {503, "{}"}});
  auto comm = make();
  comm->heartbeat();
  comm->heartbeat();
  EXPECT_EQ(server_.requests_to("terminalReportTask").size(), 2u);
  EXPECT_EQ(log_lines().back(),
            kError + test::task_report_failed(5) + url("terminalReportTask") + ": status code 503");
}

TEST_F(CommunicatorTest, PolicyReplies) {
  // Success needs the JSON integer 200 as code: the string "200", 200.0 and a missing code are all
  // unexpected replies. A 404 is logged as a failed request instead, with the full URL and its
  // query.
  const struct {
    Reply reply;
    std::string line;
  } cases[] = {
      {{200, R"({"code":200,"data":null})"}, kInfo + test::kPolicyFetched},
      {{200, R"({"code":"200"})"}, kError + kPolicyUnexpected},
      {{200, R"({"code":200.0})"}, kError + kPolicyUnexpected},
      {{200, R"({"code":0})"}, kError + kPolicyUnexpected},
      {{200, R"({"data":{}})"}, kError + kPolicyUnexpected},
      {{200, "<html></html>"}, kError + kPolicyUnexpected},
      {{404, "{}"},
       kError + kPolicyFailed + url("terminalPullPolicy") + "?device_id=D-1: status code 404"},
  };
  auto comm = make();
  for (const auto& c : cases) {
    server_.reply("terminalPullPolicy", c.reply);
    comm->pull_policy();
    EXPECT_EQ(log_lines().back(), c.line) << c.reply.body;
  }
  EXPECT_EQ(server_.requests_to("terminalPullPolicy").front().target,
            "/maker/veltra/terminalPullPolicy?device_id=D-1");
}

TEST_F(CommunicatorTest, QueryValuesArePercentEncoded) {
  // Left as they are, & would start another parameter and # would cut off the rest as a fragment.
  // The space becomes %20, not a plus sign. An empty id keeps its parameter, with nothing after
  // the equals sign.
  make("http://127.0.0.1:" + std::to_string(server_.port()), "a&b #c")->pull_policy();
  make(server_.base_url(), "")->pull_policy();
  const auto seen = server_.requests_to("terminalPullPolicy");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/maker/veltra/terminalPullPolicy?device_id=a%26b%20%23c");
  EXPECT_EQ(seen[1].target, "/maker/veltra/terminalPullPolicy?device_id=");
}

TEST_F(CommunicatorTest, UpdateReplies) {
  const std::string done = kInfo + test::kUpdateChecked;
  // An update is reported just for the boolean true inside data. The string "true", or the member
  // at the top level, reads as false and is no error; a body that is not JSON is.
  const struct {
    Reply reply;
    std::string line;
  } cases[] = {
      {{200, R"({"data":{"has_update":true}})"}, done + "true"},
      {{200, R"({"data":{"has_update":false}})"}, done + "false"},
      {{200, R"({"data":{"has_update":"true"}})"}, done + "false"},
      {{200, R"({"has_update":true})"}, done + "false"},
      {{200, "{}"}, done + "false"},
      {{200, "<html>"}, kError + test::kUpdateUnexpected},
      {{500, "{}"}, kError + kUpdateFailed + url(test::update_check_query()) + ": status code 500"},
  };
  auto comm = make();
  for (const auto& c : cases) {
    server_.reply("terminalCheckUpdate", c.reply);
    comm->check_update();
    EXPECT_EQ(log_lines().back(), c.line) << c.reply.body;
  }
  EXPECT_EQ(server_.requests_to("terminalCheckUpdate").front().target,
            test::kManagementPath + test::update_check_query());
}

TEST_F(CommunicatorTest, WhitelistLogsSuccessOnlyWhenBothArrived) {
  const std::string fetched = kInfo + test::kWhitelistsFetched;
  auto comm = make();
  // The body is not parsed here: any text with status 200 counts as a list that arrived.
  server_.reply("terminalGetWhitelist", {200, "not JSON at all"});
  comm->get_whitelist();
  EXPECT_EQ(log_lines(), Lines{fetched});

  // The usb request comes first and gets the 500. The application list is still fetched, but its
  // success adds no line, so the log gains the usb error alone. With the first call that makes
  // four requests.
  server_.replies("terminalGetWhitelist", {{500, ""}, {200, ""}});
  comm->get_whitelist();
  EXPECT_EQ(log_lines(), (Lines{fetched, kError + test::whitelist_failed("usb")}));

  const auto seen = server_.requests_to("terminalGetWhitelist");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/maker/veltra/terminalGetWhitelist?type=usb");
  EXPECT_EQ(seen[1].target, "/maker/veltra/terminalGetWhitelist?type=application");
}

TEST_F(CommunicatorTest, ServerDownIsLoggedByEveryOperation) {
  const test::ClosedPort closed;
  auto comm = make(closed.url());
  comm->heartbeat();
  comm->pull_policy();
  comm->get_whitelist();
  comm->check_update();
  const std::string base = closed.url("/maker/veltra/");
  const std::string refused =
      ": Connection Failed: Connect error: Connection refused (os error 111)";
  // Four calls leave five lines, because the two whitelists fail separately. Their lines carry no
  // URL or cause, unlike the others. On Linux 111 is the number of ECONNREFUSED.
  EXPECT_EQ(
      log_lines(),
      (Lines{kError + kHeartbeatFailed + base + "terminalHeartbeat" + refused,
             kError + kPolicyFailed + base + "terminalPullPolicy?device_id=D-1" + refused,
             kError + test::whitelist_failed("usb"), kError + test::whitelist_failed("application"),
             kError + kUpdateFailed + base + test::update_check_query() + refused}));
}

TEST_F(CommunicatorTest, NowStrFollowsTheDateRule) {
  EXPECT_EQ(now_str(), "2024-05-06 07:08:09");
  date_does("exit 0");
  EXPECT_EQ(now_str(), "");
  date_does("echo 2024-05-06; exit 2");
  EXPECT_EQ(now_str(), "1970-01-01 00:00:00");
  remove_date();
  EXPECT_EQ(now_str(), "1970-01-01 00:00:00");
}

// The resident size in KiB, from /proc.
long resident_kib() {
  const std::string status = test::read_file("/proc/self/status").value_or("");
  const size_t at = status.find("VmRSS:");
  // The label is 6 characters long; stol skips the blanks after it and stops at the unit. Without
  // the label the result is 0.
  return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

TEST_F(CommunicatorTest, MemoryStaysFlatWhileAnsweringATaskEveryHeartbeat) {
  if (test::kAddressSanitizer || test::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's allocator, quarantine and shadow memory hide the agent's own "
                    "growth; LeakSanitizer checks for leaks in that build";
  }
  server_.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":1,"type":"probe"}}})"});
  auto comm = make();
  const auto cycles = [&](int count) {
    for (int i = 0; i < count; ++i) {
      comm->heartbeat();
      // Clearing happens at i = 0, 100, 200 and so on, so both batches end with the records of 99
      // heartbeats still held. That share is equal in the two measurements and drops out of the
      // difference.
      if (i % 100 == 0) server_.forget();  // the server's record is not the agent's memory
    }
  };
  // Warm-up long enough that every thread of the server has served once.
  cycles(300);
  const size_t heap_before = test::heap_in_use();
  // The 0 is a placeholder: where /proc is missing, the same condition skips the comparison below.
  const long resident_before = test::missing(test::LinuxOnly::kProc) ? 0 : resident_kib();
  cycles(600);
  // The heap is counted to the byte: 64 KiB over 600 cycles shows a growth
  // of about 110 bytes a cycle, and leaves room for what a server thread
  // still holds of the last request.
  const auto heap_growth = static_cast<long>(test::heap_in_use()) - static_cast<long>(heap_before);
  // The growth is computed in signed numbers, so a heap that shrank gives a negative value and
  // passes, where an unsigned difference would wrap to a huge one.
  EXPECT_LT(heap_growth, 64 * 1024) << "bytes of heap growth";
  // The resident size also counts mappings outside the heap, but it moves
  // with the pages of each thread's arena and stack that a busy machine's
  // scheduling happens to touch first (up to 224 KiB seen here), so its
  // bound is wide.
  if (!test::missing(test::LinuxOnly::kProc)) {
    EXPECT_LT(resident_kib() - resident_before, 1024) << "KiB of resident growth";
  }
  // One report for each of the 300 + 600 heartbeats proves that the measured cycles did the full
  // work. This count is not reset by forget().
  EXPECT_EQ(server_.count("terminalReportTask"), 900u);
}

}  // namespace
}  // namespace veltra
