// The built veltra-devserver as the agent meets it: tasks on every Nth
// heartbeat, the query replies, JSON errors for bad requests, the command
// line, and a clean end on a signal. Each server picks its own free port
// (--port 0) and announces it; the tests wait for that instead of sleeping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kit/descriptors.hpp"
#include "support/agent_texts.hpp"
#include "support/test_support.hpp"

namespace veltra::test {
namespace {

using Json = nlohmann::json;

const std::string kHeartbeatBody =
    heartbeat_body({"DEV-1", "mac-mini", "10.0.0.5", "a4:83:e7:12:34:56", ""});

// Opens a fresh connection for each try and closes it without sending a request, so polling with
// it does not count as a heartbeat. A refused connection is simply false, which lets the caller
// try again.
bool accepts_connections(int port) {
  const int fd = cloexec_socket(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

/// A veltra-devserver in the background with the environment of this test.
class DevServerProcess : public AgentProcess {
 public:
  explicit DevServerProcess(const std::vector<std::string>& args)
      : AgentProcess(args, current_environment(), VELTRA_DEVSERVER_PATH) {}

  /// Waits for the announced port to accept connections; the port, or 0.
  int wait_ready() {
    // The host is fixed in the pattern, so this works only for a server started with the default
    // --host. The group captures the port the system picked.
    static const std::regex kListening("listening on http://127\\.0\\.0\\.1:(\\d+)/");
    std::smatch match;
    // `match` holds iterators into this string, so it lives outside the lambda and stays unchanged
    // after the search that succeeds. A string local to the lambda would leave match[1] dangling.
    std::string text;
    const bool announced = wait_until([&] {
      text = out();
      return std::regex_search(text, match, kListening);
    });
    if (!announced) return 0;
    const int port = std::stoi(match[1]);
    // The server prints its line before it begins to serve, so the announced port is tried as
    // well.
    return wait_until([&] { return accepts_connections(port); }) ? port : 0;
  }
};

/// A started server with a client on its port.
class DevServerTest : public ::testing::Test {
 protected:
  // May be called again within one test: each emplace destroys the old object before it builds the
  // new one. The function returns void because ASSERT_NE can only be used in such a function.
  void start(std::vector<std::string> args) {
    // Appended last, and parse_options keeps the last value of a repeated option, so this wins
    // over a --port in `args`.
    args.insert(args.end(), {"--port", "0"});
    server_.emplace(std::move(args));
    const int port = server_->wait_ready();
    ASSERT_NE(port, 0) << server_->err();
    client_.emplace("127.0.0.1", port);
    client_->set_read_timeout(20);
  }

  /// The parsed reply of a POST, with its status.
  std::pair<int, Json> post(const std::string& endpoint, const std::string& body) {
    return parsed(client_->Post("/maker/veltra/" + endpoint, body, "application/json"));
  }
  std::pair<int, Json> get(const std::string& path) { return parsed(client_->Get(path)); }

  // Status 0 means that no reply arrived at all. The `false` turns parser exceptions off: a body
  // that is not JSON becomes a discarded value, and the caller still gets the status to compare.
  static std::pair<int, Json> parsed(const httplib::Result& result) {
    if (!result) return {0, Json()};
    return {result->status, Json::parse(result->body, nullptr, false)};
  }

  // Optional because the process begins in start(), not with the fixture. Members are destroyed in
  // reverse order, so the client goes before the server.
  std::optional<DevServerProcess> server_;
  std::optional<httplib::Client> client_;
};

// The length of `ids` also sets how many heartbeats are sent.
struct TaskCase {
  std::vector<std::string> args;
  std::vector<int> ids;  // the task id of each heartbeat in turn, 0 for none
  const char* type;
};

// Ids count the tasks, not the heartbeats. With --task-every 3, the third and sixth of seven
// heartbeats get ids 1 and 2. The first case passes no option and so checks the default of 2.
TEST_F(DevServerTest, HandsOutTasksOnEveryNthHeartbeatWithIdsCountingUp) {
  const TaskCase cases[] = {
      {{}, {0, 1, 0, 2, 0, 3}, "probe"},
      {{"--task-every", "1"}, {1, 2, 3, 4}, "probe"},
      {{"--task-every", "3", "--task-type", "scan"}, {0, 0, 1, 0, 0, 2, 0}, "scan"},
      {{"--task-every", "0"}, {0, 0, 0, 0, 0}, ""},
  };
  for (const TaskCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new server for each case, so the heartbeat count and the ids begin afresh.
    start(c.args);
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      const auto [status, reply] = post("terminalHeartbeat", kHeartbeatBody);
      // Ends the test before the lines below index into a reply that may have no "data".
      ASSERT_EQ(status, 200) << "heartbeat " << i + 1;
      const Json& task = reply["data"]["task"];
      if (c.ids[i] == 0) {
        EXPECT_TRUE(task.is_null()) << "heartbeat " << i + 1 << ": " << reply;
      } else {
        // Compares the whole object, so an additional member in the task would fail too.
        EXPECT_EQ(task, Json::object({{"id", c.ids[i]}, {"type", c.type}}))
            << "heartbeat " << i + 1;
      }
    }
  }
}

// Task 1 is handed out first, so the report names a known task. The expected line feed right after
// the note proves that "(not a task of this server)" was not added.
TEST_F(DevServerTest, PrintsOneLinePerRequest) {
  start({"--task-every", "1"});
  post("terminalHeartbeat", kHeartbeatBody);
  post("terminalReportTask", task_report_body(1, "success", kProbeNote, "x"));
  get("/maker/veltra/terminalPullPolicy?device_id=DEV-1");
  get("/nowhere");
  // No waiting is needed: the server prints and flushes a request's line before the library sends
  // the reply.
  const std::string out = server_->out();
  EXPECT_NE(out.find("POST terminalHeartbeat device=DEV-1 host=mac-mini ip=10.0.0.5 → task 1 "
                     "(probe)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(std::string("POST terminalReportTask task 1 status=success note=") +
                     kProbeNote + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("GET terminalPullPolicy device_id=DEV-1 → code 200\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("GET /nowhere → 404"), std::string::npos) << out;
}

TEST_F(DevServerTest, AnswersTheQueriesTheWayTheAgentReadsThem) {
  start({});
  const auto [policy_status, policy] = get("/maker/veltra/terminalPullPolicy?device_id=DEV-1");
  EXPECT_EQ(policy_status, 200);
  EXPECT_EQ(policy["code"], 200);
  // Needed beside the comparison above, because the JSON library treats 200.0 and 200 as equal.
  EXPECT_TRUE(policy["code"].is_number_integer());

  const auto [update_status, update] =
      get("/maker/veltra/terminalCheckUpdate?current_version=0.1.0&platform=macos");
  EXPECT_EQ(update_status, 200);
  EXPECT_EQ(update["data"]["has_update"], false);

  for (const char* type : {"usb", "application"}) {
    const auto [status, list] = get(std::string("/maker/veltra/terminalGetWhitelist?type=") + type);
    EXPECT_EQ(status, 200) << type;
    EXPECT_FALSE(list["data"]["items"].empty()) << type;
  }
  // A policy refused with an empty device id would leave an agent without
  // an inventory unable to try its policy worker.
  EXPECT_EQ(get("/maker/veltra/terminalPullPolicy?device_id=").second["code"], 200);
}

// --policy-code changes the "code" inside the JSON body, while the HTTP status stays 200.
TEST_F(DevServerTest, OptionsChangeThePolicyCodeAndAnnounceAnUpdate) {
  start({"--policy-code", "500", "--has-update"});
  EXPECT_EQ(get("/maker/veltra/terminalPullPolicy?device_id=DEV-1").second["code"], 500);
  // A copy, not a reference, since the pair returned by get() is gone after this statement.
  const Json data =
      get("/maker/veltra/terminalCheckUpdate?current_version=0.1.0&platform=macos").second["data"];
  EXPECT_EQ(data["has_update"], true);
  EXPECT_TRUE(data["latest_version"].is_string()) << data;
  EXPECT_TRUE(data["download_url"].is_string()) << data;
}

// `status` is expected twice, as the HTTP status and as "code" in the body.
struct BadRequest {
  const char* method;
  const char* path;
  const char* body;
  int status;
};

TEST_F(DevServerTest, RefusesBadRequestsWithJsonErrorsAndKeepsServing) {
  // The array and the bare string are valid JSON but not objects. The \xff\xfe row is refused
  // because its string is not UTF-8. A known path with the wrong method counts as unknown, hence
  // 404.
  const BadRequest cases[] = {
      {"POST", "/maker/veltra/terminalHeartbeat", "{not json", 400},
      {"POST", "/maker/veltra/terminalHeartbeat", "", 400},
      {"POST", "/maker/veltra/terminalHeartbeat", "[1,2]", 400},
      {"POST", "/maker/veltra/terminalHeartbeat", "{\"device_id\":\"\xff\xfe\"}", 400},
      {"POST", "/maker/veltra/terminalReportTask", "\"success\"", 400},
      {"POST", "/maker/veltra/terminalReportTask", "{\"task_id\":1", 400},
      {"GET", "/maker/veltra/terminalGetWhitelist?type=printer", "", 400},
      {"GET", "/maker/veltra/terminalGetWhitelist", "", 400},
      {"GET", "/maker/veltra/terminalHeartbeat", "", 404},
      {"POST", "/maker/veltra/terminalPullPolicy", "{}", 404},
      {"GET", "/maker/veltra/unknown", "", 404},
      {"GET", "//maker/veltra/terminalCheckUpdate", "", 404},
  };
  // A task on every heartbeat makes the last check sharp: had the four refused heartbeats counted,
  // the good one would get id 5.
  start({"--task-every", "1"});
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    const auto [status, reply] = std::string(c.method) == "GET"
                                     ? get(c.path)
                                     : parsed(client_->Post(c.path, c.body, "application/json"));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reply["code"], c.status) << reply;
    EXPECT_TRUE(reply["msg"].is_string()) << reply;
  }
  // Refused heartbeats do not count: the first good one gets task 1.
  EXPECT_EQ(post("terminalHeartbeat", kHeartbeatBody).second["data"]["task"]["id"], 1);
}

// The first body has 4,194,304 bytes, above the server's limit of 1,048,576, and is refused
// unparsed. The nested one has 400,000 bytes, so it reaches the parser, but it is an array and
// gets 400. The last heartbeat shows that the server still runs.
TEST_F(DevServerTest, SurvivesAHugeAndADeeplyNestedBody) {
  start({});
  EXPECT_EQ(post("terminalHeartbeat", std::string(4 << 20, '[')).first, 413);
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(post("terminalHeartbeat", deep).first, 400);
  EXPECT_EQ(post("terminalHeartbeat", kHeartbeatBody).first, 200);
}

TEST_F(DevServerTest, EndsWithStatusZeroOnSigintAndSigterm) {
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    start({});
    // An idle kept-alive connection must not hold the end up for long.
    ASSERT_EQ(post("terminalHeartbeat", kHeartbeatBody).first, 200);
    server_->signal(number);
    EXPECT_EQ(server_->wait(), 0) << server_->err();
    // Read only after wait(), because the server prints this line once serving has ended.
    EXPECT_NE(server_->out().find(number == SIGTERM ? "stopped by SIGTERM" : "stopped by SIGINT"),
              std::string::npos);
  }
}

TEST(DevServerCommandLine, PrintsUsageOrRefusesBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage_on_stdout;
  };
  // Each bad row meets another check: an unknown name, a missing value, one above the range,
  // trailing text, one below the range, no number at all, and a value without an option.
  const Case cases[] = {
      {{"--help"}, 0, true},
      {{"--bogus"}, 2, false},
      {{"--port"}, 2, false},
      {{"--port", "65536"}, 2, false},
      {{"--port", "80x"}, 2, false},
      {{"--task-every", "-1"}, 2, false},
      {{"--policy-code", "abc"}, 2, false},
      {{"8000"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    DevServerProcess server(c.args);
    EXPECT_EQ(server.wait(), c.status);
    // The usage text goes to stdout when asked for, and to stderr after an error message.
    const std::string usage_in = c.usage_on_stdout ? server.out() : server.err();
    EXPECT_NE(usage_in.find("usage: veltra-devserver"), std::string::npos) << usage_in;
  }
}

// The first server stays alive and holds the port. The second can fail only because
// DevServer::install() leaves out SO_REUSEPORT.
TEST(DevServerCommandLine, FailsWhenThePortIsTaken) {
  DevServerProcess first({"--port", "0"});
  const int port = first.wait_ready();
  ASSERT_NE(port, 0);
  DevServerProcess second({"--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_NE(second.err().find("cannot listen"), std::string::npos) << second.err();
}

}  // namespace
}  // namespace veltra::test
