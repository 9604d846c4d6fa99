// Faults injected into the resident agent end to end: the built binary in run
// mode against servers that never answer, stop in the middle of a body,
// send broken, oversized, looping or hostile replies or drop a task report
// (over HTTP and over HTTPS), against an untrusted certificate, with a log
// folder that cannot be written and with its tools missing. Every case is
// judged by the log file and by what the server saw.
//
// The two time-limit tests run on the real clock (the 30 s limit is not a
// sleep); the others load the sleep preload so that the 30 s and
// 300 s schedule runs in milliseconds.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "kit/agent_log.hpp"
#include "kit/test_ca.hpp"
#include "support/agent_test.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/platform.hpp"
#include "support/random_replies.hpp"
#include "support/raw_server.hpp"
#include "support/reader_errors.hpp"
#include "support/self_signed.hpp"
#include "support/stalling_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::count_messages;
using test::escaped;
using test::host_name;
using test::HttpServer;
using test::kHeartbeatFailed;
using test::kHeartbeatSent;
using test::kProbeNote;
using test::kReportSent;
using test::kUnsupportedNote;
using test::LogLine;
using test::management;
using test::RandomReply;
using test::RawServer;
using test::RawStep;
using test::repeated;
using test::ReplyGenerator;
using test::shown;
using test::StallingServer;
using test::TempDir;
using test::whole_entries;

constexpr const char* kHeartbeatPath = "/maker/veltra/terminalHeartbeat";

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// ---------------------------------------------------------------------------
// The fixture: the agent's home, and a file system that a test may mount there

class FaultTest : public test::AgentTest {
 protected:
  void TearDown() override {
    if (!mounted_.empty()) test::unmount(mounted_);
  }

  std::string mounted_;  // a file system mounted by the test, unmounted in TearDown
};

// ---------------------------------------------------------------------------
// The 30-second limit, on the real clock

TEST_F(FaultTest, SilentServerFailsTheHeartbeatAfterThirtySecondsAndTheNextComesOnTime) {
  StallingServer server("");
  point_at(server.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(test::wait_until([&] { return server.arrival(kHeartbeatPath, 1).has_value(); }));
  const Clock::time_point first = *server.arrival(kHeartbeatPath, 1);

  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatFailed); }, 60s));
  const Clock::time_point failed = Clock::now();
  EXPECT_GE(seconds(failed - first), 29.0);
  EXPECT_LE(seconds(failed - first), 40.0);

  ASSERT_TRUE(test::wait_until([&] { return server.arrival(kHeartbeatPath, 2).has_value(); }, 60s));
  const Clock::time_point second = *server.arrival(kHeartbeatPath, 2);
  EXPECT_GE(seconds(second - failed), 29.0);
  EXPECT_LE(seconds(second - failed), 40.0);

  const std::vector<LogLine> entries = whole_entries(log());
  ASSERT_EQ(count_messages(entries, kHeartbeatFailed), 1u);
  for (const LogLine& entry : entries) {
    if (!entry.message.starts_with(kHeartbeatFailed)) continue;
    EXPECT_EQ(entry.level, "Error");
    const std::string error = entry.message.substr(std::strlen(kHeartbeatFailed));
    const std::string head = server.base_url() + kHeartbeatPath + ": Network Error: ";
    EXPECT_TRUE(error.starts_with(head)) << error;
    EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  }
  EXPECT_EQ(count_messages(entries, kHeartbeatSent), 0u);
  // The policy worker met the same silence on its own connection, ten seconds in.
  std::vector<std::string> lines;
  for (const auto& arrival : server.arrivals()) lines.push_back(arrival.request_line);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string("POST ") + kHeartbeatPath + " HTTP/1.1");
  EXPECT_TRUE(lines[1].starts_with("GET /maker/veltra/terminalPullPolicy?device_id=")) << lines[1];
  stop(agent);
}

TEST_F(FaultTest, BodyThatStopsComingFailsTheHeartbeatAsATimeOutWhileReading) {
  StallingServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60\r\n\r\n{\"da");
  point_at(server.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(test::wait_until([&] { return server.arrival(kHeartbeatPath, 1).has_value(); }));
  const Clock::time_point first = *server.arrival(kHeartbeatPath, 1);

  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatFailed); }, 60s));
  const Clock::time_point failed = Clock::now();
  EXPECT_GE(seconds(failed - first), 29.0);
  EXPECT_LE(seconds(failed - first), 40.0);
  const std::vector<LogLine> entries = whole_entries(log());
  ASSERT_EQ(count_messages(entries, kHeartbeatFailed), 1u);
  EXPECT_TRUE(
      log_has(std::string(kStamp) + "[Error] " + kHeartbeatFailed + "timed out reading response\n"))
      << log();
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  stop(agent);
}

// ---------------------------------------------------------------------------
// Broken peers: one whole failure line each, and the agent goes on

/// Makes the server that a case points the agent at.
using MakeServer = std::function<std::unique_ptr<RawServer>()>;

struct PeerCase {
  const char* name;
  MakeServer make;
  std::string failure;   // what follows "<heartbeat URL>: " in the failure line
  bool exact;            // otherwise `failure` starts it and the client's wording follows
  const char* mentions;  // a word the client's wording must hold, or ""
  bool reads_request;    // whether the request gets through to the peer at all
};

void PrintTo(const PeerCase& c, std::ostream* out) {
  *out << c.name;
}

MakeServer scripted(std::vector<RawStep> script) {
  return [script] { return std::make_unique<RawServer>(script); };
}

MakeServer replying(std::string reply) {
  return scripted({RawStep::send(std::move(reply))});
}

/// An HTTPS server whose certificate is signed by nobody the agent trusts:
/// the agent ends each handshake, so no request reaches it.
std::unique_ptr<RawServer> untrusted_tls_server() {
  const test::SelfSigned identity;
  return std::make_unique<RawServer>(
      std::vector<RawStep>{RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")},
      identity.cert, identity.key);
}

const PeerCase kPeerCases[] = {
    {"reply_over_ten_mebibytes",
     [] {
       return std::make_unique<RawServer>(std::vector<RawStep>{RawStep::send(
           "HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\nConnection: close\r\n\r\n" +
           std::string(10485761, ' '))});
     },
     "Network Error: reply too large: body over 10485760 bytes", true, "", true},
    {"status_line_not_http", replying("SPDY/3 200 OK\r\nContent-Length: 2\r\n\r\n{}"),
     "Bad Status: ", false, "", true},
    {"status_code_not_a_number", replying("HTTP/1.1 2x0 OK\r\nContent-Length: 2\r\n\r\n{}"),
     "Bad Status: ", false, "", true},
    {"control_byte_in_reason", replying("HTTP/1.1 200 O\x01K\r\nContent-Length: 2\r\n\r\n{}"),
     "Bad Status: malformed status line: \"HTTP/1.1 200 O?K\"", true, "", true},
    {"header_name_with_a_space",
     replying("HTTP/1.1 200 OK\r\nX Bad: 1\r\nContent-Length: 2\r\n\r\n{}"),
     "Bad Header: malformed header line: \"X Bad: 1\"", true, "", true},
    {"header_without_colon", replying("HTTP/1.1 200 OK\r\nNo colon\r\nContent-Length: 2\r\n\r\n{}"),
     "Bad Header: ", false, "", true},
    {"reset_in_the_middle_of_the_body",
     scripted({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":"),
               RawStep::pause_for(200ms), RawStep::reset()}),
     "Network Error: ", false, "reset", true},
    {"redirect_loop",
     replying(std::string("HTTP/1.1 302 Found\r\nLocation: ") + kHeartbeatPath +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
     "Too Many Redirects: reached max redirects (5)", true, "", true},
    {"location_that_cannot_be_resolved",
     replying("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:99999/a\tb\xE2\x80\xAE"
              "c\xC2\x85"
              "d\xE2\x80\xA8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
     "Bad URL: Bad redirection: http://127.0.0.1:99999/a\\tb\\u202ec\\u0085d\\u2028", true, "",
     true},
    {"endless_trailers",
     scripted({RawStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "2\r\n{}\r\n0\r\n"),
               RawStep::repeat("X-Trailer: t\r\n")}),
     "Network Error: reply head too large", true, "", true},
    {"length_past_63_bits",
     replying("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n"
              R"({"data":{"task":{"id":4,"type":"probe"}}})"),
     "Bad Header: malformed header line: \"Content-Length: 9223372036854775808\"", true, "", true},
    {"untrusted_certificate", untrusted_tls_server, "Connection Failed: TLS error: ", false,
     "certificate", false},
};

class FaultPeerTest : public FaultTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(FaultPeerTest, GivesOneWholeFailureLineAndTheAgentGoesOn) {
  const PeerCase& c = GetParam();
  const std::unique_ptr<RawServer> server = c.make();
  point_at(server->url(""));
  VELTRA_SKIP_WITHOUT(kFastClock);
  test::AgentProcess& agent = start(100);  // a heartbeat every 0.3 s
  ASSERT_TRUE(test::wait_until([&] { return log_count(kHeartbeatFailed) >= 2; }, 60s)) << log();
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  stop(agent);

  const std::string url = server->url(kHeartbeatPath);
  const std::vector<LogLine> entries = whole_entries(log());
  EXPECT_EQ(count_messages(entries, kHeartbeatSent), 0u);
  size_t failures = 0;
  for (const LogLine& entry : entries) {
    if (!entry.message.starts_with(kHeartbeatFailed)) continue;
    ++failures;
    EXPECT_EQ(entry.level, "Error");
    const std::string error = entry.message.substr(std::strlen(kHeartbeatFailed));
    const std::string expected = url + ": " + c.failure;
    if (c.exact) {
      EXPECT_EQ(error, expected);
    } else {
      EXPECT_TRUE(error.starts_with(expected)) << error;
      EXPECT_GT(error.size(), expected.size()) << error;
      EXPECT_NE(error.find(c.mentions, expected.size()), std::string::npos) << error;
    }
  }
  EXPECT_GE(failures, 2u);

  const std::vector<std::string> requests = server->requests();
  if (c.reads_request) {
    // The policy worker's first query may come first.
    const std::string heartbeat = std::string("POST ") + kHeartbeatPath + " HTTP/1.1\r\n";
    EXPECT_TRUE(std::ranges::any_of(requests, [&](const std::string& request) {
      return request.starts_with(heartbeat);
    })) << testing::PrintToString(requests);
  } else {
    EXPECT_TRUE(requests.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultPeerTest, ::testing::ValuesIn(kPeerCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(FaultTest, RedirectLoopShowsTheServerFiveRequestsPerHeartbeat) {
  RawServer server({RawStep::send(std::string("HTTP/1.1 302 Found\r\nLocation: ") + kHeartbeatPath +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
  point_at(server.url(""));
  test::AgentProcess& agent = start();  // real clock: only the first heartbeat within the test
  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatFailed); }));
  stop(agent);
  const std::string get = std::string("GET ") + kHeartbeatPath + " HTTP/1.1";
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{std::string("POST ") + kHeartbeatPath + " HTTP/1.1", get, get,
                                      get, get}));
}

// The server keeps the heartbeat's connection open, reads the task report on
// it (all of it, or its head) and closes or resets the connection without a
// whole status line: the report fails once and is not sent again. Over
// HTTPS, the agent's TLS alert that answers an orderly close makes the
// server's system reset the connection, so no way of closing tells whether
// the report was read.
enum class Transport { kHttp, kHttps };

struct DroppedReportCase {
  const char* name;
  Transport transport;
  std::vector<RawStep> after_the_heartbeat;  // on its connection, once its reply is sent
};

void PrintTo(const DroppedReportCase& c, std::ostream* out) {
  *out << c.name;
}

const DroppedReportCase kDroppedReportCases[] = {
    {"closed_after_reading_it", Transport::kHttp, {RawStep::read_request()}},
    {"reset_after_reading_it", Transport::kHttp, {RawStep::read_request(), RawStep::reset()}},
    {"closed_with_its_body_unread", Transport::kHttp, {RawStep::read_head()}},
    {"reset_inside_the_status_line",
     Transport::kHttp,
     {RawStep::read_request(), RawStep::send("HTTP/1.1 20"), RawStep::reset()}},
    {"closed", Transport::kHttps, {RawStep::read_request()}},
    {"closed_after_close_notify",
     Transport::kHttps,
     {RawStep::read_request(), RawStep::close_notify()}},
    {"reset", Transport::kHttps, {RawStep::read_request(), RawStep::reset()}},
};

/// Over HTTPS the agent trusts a CA made for the test, inside a mount
/// namespace of its own (see kit/test_ca.hpp); where such a namespace cannot
/// be made, those cases skip and say why.
class DroppedReportTest : public FaultTest,
                          public ::testing::WithParamInterface<DroppedReportCase> {
 protected:
  void SetUp() override {
    if (GetParam().transport == Transport::kHttp) return;
    trusted_.emplace(ca_, trust_.path(), test::private_mounts_path());
    if (const std::optional<std::string> why = trusted_->unavailable()) GTEST_SKIP() << *why;
  }

  /// A server that plays `script` over the case's transport.
  std::unique_ptr<RawServer> serve(std::vector<RawStep> script) const {
    if (!trusted_) return std::make_unique<RawServer>(std::move(script));
    const test::Identity identity = ca_.issue(test::CertFields::loopback());
    return std::make_unique<RawServer>(std::move(script), identity.cert(), identity.key());
  }

  /// Starts the agent on the real clock, trusting the test's CA over HTTPS.
  test::AgentProcess& start_agent() {
    if (!trusted_) return start();
    return start(trusted_->arguments(test::agent_path()), environment(), trusted_->launcher());
  }

  test::TestCa ca_;
  TempDir trust_;
  std::optional<test::TrustedCa> trusted_;  // over HTTPS only
};

TEST_P(DroppedReportTest, IsNotSentAgain) {
  const std::string task = R"({"data":{"task":{"id":4,"type":"probe"}}})";
  std::vector<RawStep> script{RawStep::send(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(task.size()) + "\r\n\r\n" + task)};
  const std::vector<RawStep>& rest = GetParam().after_the_heartbeat;
  script.insert(script.end(), rest.begin(), rest.end());
  const std::unique_ptr<RawServer> server = serve(std::move(script));
  point_at(server->url(""));
  test::AgentProcess& agent = start_agent();  // real clock: only the first heartbeat
  ASSERT_TRUE(test::wait_until([&] { return log_has(std::string(test::kTaskReport) + "4 "); }))
      << log();
  stop(agent);
  EXPECT_TRUE(log_has("[Error] " + test::task_report_failed(4) +
                      server->url("/maker/veltra/terminalReportTask") +
                      ": Network Error: Empty reply from server\n"))
      << log();
  EXPECT_FALSE(log_has(kReportSent)) << log();
  EXPECT_EQ(server->request_lines(),
            (std::vector<std::string>{std::string("POST ") + kHeartbeatPath + " HTTP/1.1",
                                      "POST /maker/veltra/terminalReportTask HTTP/1.1"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, DroppedReportTest, ::testing::ValuesIn(kDroppedReportCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A Location of 90 KB, every byte 0xFF, then a 404: the URL of 270 KB that it
// resolves to is shown by its first 1024 bytes, and the line stays short.
TEST_F(FaultTest, LongLocationMakesAShortLogLine) {
  const std::string location(90000, '\xff');
  RawServer server({RawStep::send("HTTP/1.1 302 Found\r\nLocation: " + location +
                                  "\r\nContent-Length: 0\r\n\r\n"),
                    RawStep::read_request(),
                    RawStep::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n"
                                  "Connection: close\r\n\r\n")});
  point_at(server.url(""));
  test::AgentProcess& agent = start();  // real clock: only the first heartbeat within the test
  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatFailed); })) << log().substr(0, 500);
  stop(agent);

  std::string target = server.url("/maker/veltra/");
  while (target.size() < 1024) target += "%FF";
  const std::string expected = kHeartbeatFailed + target.substr(0, 1024) +
                               "…: status code 404 (redirected from " + server.url(kHeartbeatPath) +
                               ")";
  const std::vector<LogLine> entries = whole_entries(log());
  EXPECT_EQ(std::ranges::count(entries, expected, &LogLine::message), 1);
  for (const LogLine& entry : entries) EXPECT_LT(entry.message.size(), 4096u);
}

// ---------------------------------------------------------------------------
// The log folder

TEST_F(FaultTest, LogFolderThatIsAFileLosesEveryLineQuietly) {
  HttpServer server(management());
  point_at(server.base_url());
  test::write_file(log_dir(), "not a folder");
  VELTRA_SKIP_WITHOUT(kFastClock);
  test::AgentProcess& agent = start(100);
  ASSERT_TRUE(test::wait_until([&] { return server.count("terminalHeartbeat") >= 4; }));
  ASSERT_TRUE(server.wait_for("terminalGetWhitelist", 2));
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(60s), 0);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");

  EXPECT_EQ(test::read_file(log_dir()), "not a folder");
  std::vector<std::string> written;
  for (const auto& entry : fs::recursive_directory_iterator(home().path())) {
    if (entry.path().filename().string().starts_with("log_")) written.push_back(entry.path());
  }
  EXPECT_EQ(written, std::vector<std::string>{});
}

/// Fills the file system holding `folder` with one file and then gives back
/// `room` bytes of it (a whole number of pages).
void fill_up(const std::string& folder, std::uintmax_t room) {
  const std::string filler = folder + "/filler";
  std::ofstream file(filler, std::ios::binary);
  const std::string page(4096, 'f');
  while (file.write(page.data(), static_cast<std::streamsize>(page.size())) && file.flush()) {
  }
  file.close();
  const std::uintmax_t full = fs::file_size(filler) / 4096 * 4096;
  fs::resize_file(filler, full - room);
}

std::uintmax_t free_bytes(const std::string& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return 0;
  return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

TEST_F(FaultTest, FullLogFileSystemLosesLinesButNeverLeavesHalfOne) {
  fs::create_directories(log_dir());
  if (const std::optional<std::string> why = test::mount_tmpfs(log_dir(), "64k")) {
    GTEST_SKIP() << *why;
  }
  mounted_ = log_dir();
  // One page of room: a few dozen lines fit, and then a line runs into the end.
  fill_up(log_dir(), 4096);
  HttpServer server(management());
  server.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":7,"type":"probe"}}})"});
  point_at(server.base_url());
  VELTRA_SKIP_WITHOUT(kFastClock);
  test::AgentProcess& agent = start(1000);  // a heartbeat every 30 ms

  // Full once the log stops growing while heartbeats, each worth three lines, go on.
  size_t size = 0;
  size_t mark = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const size_t now = log().size();
        if (now == size) return server.count("terminalHeartbeat") >= mark + 5;
        size = now;
        mark = server.count("terminalHeartbeat");
        return false;
      },
      60s));
  EXPECT_EQ(free_bytes(log_dir()), 0u);
  EXPECT_EQ(agent.wait(10ms), std::nullopt);
  // A line that runs into the end of the disk is taken back at once, but a
  // read can fall in between: only the whole lines count here.
  std::string when_full = log();
  when_full.erase(when_full.rfind('\n') + 1);
  EXPECT_LE(when_full.size(), 4096u);
  EXPECT_GT(when_full.size(), 4096u - 200);
  const std::vector<LogLine> before = whole_entries(when_full);
  EXPECT_GE(count_messages(before, kHeartbeatSent), 1u);

  // Room again: logging picks up where it stopped, with whole lines.
  fs::remove(log_dir() + "/filler");
  ASSERT_TRUE(test::wait_until([&] { return log().size() > when_full.size() + 1000; }));
  const std::string later = log();
  EXPECT_EQ(later.substr(0, when_full.size()), when_full);
  stop(agent);
  const std::vector<LogLine> after = whole_entries(log());
  EXPECT_GT(count_messages(after, kHeartbeatSent), count_messages(before, kHeartbeatSent));
}

// ---------------------------------------------------------------------------
// What a server puts in a task type: cut short, then escaped

struct TypeCase {
  const char* name;
  std::string literal;  // the JSON string literal sent as the type
  std::string shown;    // the type as the report's note carries it
  std::string logged;   // the type as the log line carries it
};

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

TEST_F(FaultTest, TaskTypesAreShownAtMost256BytesLongAndEscaped) {
  const std::string a255(255, 'a');
  const std::string a256(256, 'a');
  const std::string invisible =
      "a\xC2\x85"
      "b\xE2\x80\xA8"
      "c\xE2\x80\xA9"
      "d\xE2\x80\xAE"
      "e\xD8\x9C"
      "f\xE2\x80\x8E"
      "g\xE2\x80\x8F"
      "h\xE2\x80\xAA"
      "i\xE2\x81\xA6"
      "j\xE2\x81\xA9"
      "k\xC2\x80\xC2\x9F";
  const TypeCase cases[] = {
      {"probe", quoted("probe"), "probe", "probe"},
      {"nine mebibytes", quoted(std::string(9 << 20, 'x')), std::string(256, 'x') + "…",
       std::string(256, 'x') + "…"},
      {"exactly 256 bytes", quoted(a256), a256, a256},
      {"257 bytes", quoted(a256 + "b"), a256 + "…", a256 + "…"},
      {"three-byte characters across the cut", quoted(repeated("中", 100)),
       repeated("中", 85) + "…", repeated("中", 85) + "…"},
      {"cut before escaping", quoted(a255 + "\\n\\u0001"), a255 + "\n…", a255 + "\\n…"},
      {"separator across the cut", quoted(std::string(254, 'a') + "\\u2028z"),
       std::string(254, 'a') + "…", std::string(254, 'a') + "…"},
      {"invisible and line-breaking characters", quoted(invisible), invisible,
       "a\\u0085b\\u2028c\\u2029d\\u202ee\\u061cf\\u200eg\\u200fh\\u202ai\\u2066j\\u2069k\\u0080"
       "\\u009f"},
      {"the same escaped in JSON",
       quoted("\\u0085\\u2028\\u2029\\u202e\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\\u009f"),
       "\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAE\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA"
       "\xE2\x81\xA6\xE2\x81\xA9\xC2\x9F",
       "\\u0085\\u2028\\u2029\\u202e\\u061c\\u200e\\u200f\\u202a\\u2066\\u2069\\u009f"},
      {"ordinary text", quoted("任务 😀 café\\tä"), "任务 😀 café\tä", "任务 😀 café\\tä"},
  };
  std::vector<test::Reply> replies;
  for (size_t i = 0; i < std::size(cases); ++i) {
    replies.push_back({200, R"({"data":{"task":{"id":)" + std::to_string(i + 1) +
                                ",\"type\":" + cases[i].literal + "}}}"});
  }
  replies.push_back({200, R"({"code":200})"});
  HttpServer server(management());
  server.replies("terminalHeartbeat", replies);
  point_at(server.base_url());
  VELTRA_SKIP_WITHOUT(kFastClock);
  test::AgentProcess& agent = start(100);
  ASSERT_TRUE(server.wait_for("terminalReportTask", std::size(cases), 60s));
  ASSERT_TRUE(test::wait_until([&] { return log_count(kReportSent) >= std::size(cases); }));
  stop(agent);

  const std::vector<LogLine> entries = whole_entries(log());
  const std::vector<test::SeenRequest> reports = server.requests_to("terminalReportTask");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const TypeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto id = static_cast<std::int64_t>(i + 1);
    EXPECT_EQ(std::ranges::count(entries, test::task_received(id, c.logged), &LogLine::message), 1);
    const bool probe = c.shown == "probe";
    const std::string status = probe ? "success" : "failed";
    EXPECT_EQ(std::ranges::count(entries, test::task_reported(id, status), &LogLine::message), 1);
    const auto report = nlohmann::json::parse(reports.at(i).body);
    EXPECT_EQ(report["task_id"], i + 1);
    EXPECT_EQ(report["status"], status);
    EXPECT_EQ(report["result"]["note"], probe ? kProbeNote : kUnsupportedNote + c.shown);
  }
}

// ---------------------------------------------------------------------------
// Memory under the largest replies

/// The peak resident memory (VmHWM) and the written private memory
/// (Private_Dirty) of a running process, in KiB.
struct MemoryUse {
  long peak_kib = -1;
  long dirty_kib = -1;
};

long kib_field(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + name.size() + 2, nullptr, 10);
}

MemoryUse memory_use(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {kib_field("\n" + test::read_file(proc + "/status").value_or(""), "VmHWM"),
          kib_field(test::read_file(proc + "/smaps_rollup").value_or(""), "Private_Dirty")};
}

/// A JSON array of `bytes` bytes of empty objects, the costliest form to
/// build per byte: "[{},{},...,{}]".
std::string empty_objects(size_t bytes) {
  return "[" + repeated("{},", (bytes - 4) / 3) + std::string((bytes - 4) % 3, ' ') + "{}]";
}

TEST_F(FaultTest, RepliesUpToTheCapNeitherTakeNorKeepMuchMemory) {
  VELTRA_SKIP_WITHOUT(kProc);
  VELTRA_SKIP_WITHOUT(kFastClock);
  if (test::kAddressSanitizer || test::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's own memory hides the agent's";
  }
  const size_t cap = 10 * 1024 * 1024;
  const std::string big_task = R"({"data":{"task":{"id":77,"type":")" + std::string(cap / 2, 'x') +
                               R"("}},"pad":)" + empty_objects(cap / 2 - 64) + "}";
  const struct {
    const char* endpoint;
    std::string small;
    std::string big;
  } cases[] = {
      {"terminalHeartbeat", R"({"data":{"task":{"id":1,"type":"probe"}}})", big_task},
      {"terminalReportTask", "{}", empty_objects(cap - 2)},
      {"terminalPullPolicy", R"({"code":200})",
       R"({"code":200,"data":)" + empty_objects(cap - 64) + "}"},
      {"terminalCheckUpdate", R"({"data":{"has_update":false}})",
       R"({"data":{"has_update":true,"list":[)" + repeated("[],", cap / 3 - 64) + "[]]}}"},
  };
  HttpServer server(management());
  for (const auto& c : cases) {
    ASSERT_LE(c.big.size(), cap) << c.endpoint;
    server.reply(c.endpoint, {200, c.small});
  }
  point_at(server.base_url());
  // The Mac's allocator gives a large block back to the system when it is
  // freed; glibc does so only while its thresholds stay where these pin
  // them, instead of rising to the largest block freed so far, and with one
  // heap for every thread. What is measured is then what the agent keeps.
  std::map<std::string, std::string> env = environment(100);
  env["GLIBC_TUNABLES"] =
      "glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072:"
      "glibc.malloc.arena_max=1";
  test::AgentProcess& agent = start({}, env);
  // Every worker has run once with small replies.
  ASSERT_TRUE(test::wait_until([&] {
    return log_has(test::update_checked(false)) && log_has(test::kWhitelistsFetched) &&
           log_count(test::task_reported(1, "success")) >= 2;
  }));
  const MemoryUse before = memory_use(agent.pid());

  for (const auto& c : cases) server.replies(c.endpoint, {{200, c.big}, {200, c.small}});
  ASSERT_TRUE(test::wait_until(
      [&] {
        return log_has(test::task_received(77, std::string(256, 'x'))) &&
               log_has(test::task_reported(77, "failed")) && log_has(test::update_checked(true)) &&
               log_count(test::kPolicyFetched) >= 2;
      },
      60s))
      << log().substr(0, 2000);
  // A few seconds of small replies after the large ones.
  const size_t heartbeats = server.count("terminalHeartbeat");
  ASSERT_TRUE(
      test::wait_until([&] { return server.count("terminalHeartbeat") >= heartbeats + 10; }));
  const MemoryUse after = memory_use(agent.pid());
  stop(agent);

  RecordProperty("peak_kib", std::to_string(after.peak_kib));
  RecordProperty("dirty_kib_before", std::to_string(before.dirty_kib));
  RecordProperty("dirty_kib_after", std::to_string(after.dirty_kib));
  EXPECT_GT(before.dirty_kib, 0);
  EXPECT_LT(after.peak_kib, 64 * 1024);
  EXPECT_LT(after.dirty_kib - before.dirty_kib, 2 * 1024)
      << before.dirty_kib << " KiB written before, " << after.dirty_kib << " KiB after";
  EXPECT_EQ(count_messages(whole_entries(log()), kHeartbeatFailed), 0u);
}

// A server that sends trailers without end, on every request: each fails as
// soon as its head passes the bound, and costs little memory.
TEST_F(FaultTest, EndlessTrailersTakeNoMoreThanTheBoundedHead) {
  VELTRA_SKIP_WITHOUT(kProc);
  VELTRA_SKIP_WITHOUT(kFastClock);
  if (test::kAddressSanitizer || test::kThreadSanitizer) {
    GTEST_SKIP() << "a sanitizer's own memory hides the agent's";
  }
  RawServer server({RawStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "2\r\n{}\r\n0\r\n"),
                    RawStep::repeat("X: t\r\n")});
  point_at(server.url(""));
  test::AgentProcess& agent = start(100);
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The whitelist query, whose body is passed over, is stopped by the bound too.
        return log_count(kHeartbeatFailed) >= 5 && log_has(test::whitelist_failed("usb")) &&
               log_has(test::whitelist_failed("application"));
      },
      60s))
      << log().substr(0, 2000);
  const MemoryUse use = memory_use(agent.pid());
  stop(agent);
  RecordProperty("peak_kib", std::to_string(use.peak_kib));
  EXPECT_GT(use.peak_kib, 0);
  EXPECT_LT(use.peak_kib, 64 * 1024);
}

// ---------------------------------------------------------------------------
// Missing tools

TEST_F(FaultTest, MissingDateGivesTheEpochTimestampEverywhere) {
  fs::remove(tools() / "date");
  HttpServer server(management());
  server.reply("terminalHeartbeat", {200, R"({"data":{"task":{"id":5,"type":"probe"}}})"});
  point_at(server.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server.wait_for("terminalReportTask", 1));
  ASSERT_TRUE(
      test::wait_until([&] { return log("19700101").find(kReportSent) != std::string::npos; }));
  stop(agent, "19700101");

  EXPECT_FALSE(test::exists(log_dir() + "/log_20240506.txt"));
  const std::vector<LogLine> entries = whole_entries(log("19700101"));
  ASSERT_GE(entries.size(), 5u);
  for (const LogLine& entry : entries) EXPECT_EQ(entry.timestamp, "1970-01-01 00:00:00");
  const auto heartbeat =
      nlohmann::json::parse(server.requests_to("terminalHeartbeat").front().body);
  EXPECT_EQ(heartbeat["timestamp"], "1970-01-01 00:00:00");
  const auto report = nlohmann::json::parse(server.requests_to("terminalReportTask").front().body);
  EXPECT_EQ(report["result"]["received_at"], "1970-01-01 00:00:00");
  EXPECT_EQ(report["result"]["reply_at"], "1970-01-01 00:00:00");
}

TEST_F(FaultTest, MissingMacToolsGiveTheFallbacks) {
  for (const char* tool : {"sw_vers", "ioreg", "ipconfig", "ifconfig"}) fs::remove(tools() / tool);
  HttpServer server(management());
  point_at(server.base_url());
  VELTRA_SKIP_WITHOUT(kFastClock);
  test::AgentProcess& agent = start(100);
  ASSERT_TRUE(server.wait_for("terminalPullPolicy", 1));
  ASSERT_TRUE(test::wait_until([&] { return log_has(kHeartbeatSent); }));
  stop(agent);

  const test::MachineFields fallbacks = {"", host_name(), "127.0.0.1", "", ""};
  EXPECT_TRUE(
      log_has(std::string(kStamp) + "[Info] " + test::device_line(fallbacks) + "\n" + kStamp))
      << log();
  EXPECT_EQ(server.requests_to("terminalHeartbeat").front().body, test::heartbeat_body(fallbacks));
  EXPECT_EQ(server.requests_to("terminalPullPolicy").front().target,
            "/maker/veltra/terminalPullPolicy?device_id=");
}

// ---------------------------------------------------------------------------
// Random heartbeat replies

constexpr int kRandomReplies = test::kThreadSanitizer ? 300 : test::kAddressSanitizer ? 1000 : 2000;

bool is_decimal(std::string_view text, bool may_be_negative) {
  if (may_be_negative && text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// Whether `error` is a text that a heartbeat against an HTTP server with
/// well-formed replies can fail with.
bool known_heartbeat_error(std::string_view error, const std::string& url) {
  if (error.starts_with(url + ": status code ")) {
    return is_decimal(error.substr(url.size() + 14), false);
  }
  static constexpr std::string_view kJson = "Failed to read JSON: ";
  if (!error.starts_with(kJson)) return false;
  error.remove_prefix(kJson.size());
  return test::is_json_reader_error(error);
}

/// Whether `message` is one of the lines the agent writes in this setting.
bool known_message(const std::string& message, const std::string& server_url) {
  static const std::set<std::string> kFixed = {
      kHeartbeatSent,           test::kPolicyFetched,        test::kPolicyUnexpected,
      test::kWhitelistsFetched, test::update_checked(false), test::kAgentEnded};
  if (kFixed.contains(message)) return true;
  if (message == test::agent_started(server_url)) return true;
  if (message.starts_with(test::kDeviceLine)) return true;
  if (message.starts_with(kHeartbeatFailed)) {
    return known_heartbeat_error(std::string_view(message).substr(std::strlen(kHeartbeatFailed)),
                                 server_url + kHeartbeatPath);
  }
  static constexpr std::string_view kReceived = test::kTaskReceived;
  if (message.starts_with(kReceived)) {
    const std::size_t type = message.find(" type=");
    return type != std::string::npos &&
           is_decimal(std::string_view(message).substr(kReceived.size(), type - kReceived.size()),
                      true);
  }
  static constexpr std::string_view kTask = test::kTaskReport;
  if (message.starts_with(kTask)) {
    const std::size_t space = message.find(' ', kTask.size());
    if (space == std::string::npos) return false;
    const std::string id = message.substr(kTask.size(), space - kTask.size());
    if (!is_decimal(id, true)) return false;
    return message == test::task_reported(std::stoll(id), "success") ||
           message == test::task_reported(std::stoll(id), "failed");
  }
  return false;
}

/// Checks one task report body; returns its task id when it has one.
std::optional<int64_t> check_report(const std::string& body,
                                    const std::map<int64_t, std::string>& tasks) {
  const auto report = nlohmann::json::parse(body, nullptr, false);
  if (!report.is_object() || report.size() != 3 || !report.contains("result") ||
      !report.contains("status") || !report.contains("task_id") ||
      !report["task_id"].is_number_integer()) {
    ADD_FAILURE() << "malformed report: " << body.substr(0, 300);
    return std::nullopt;
  }
  const auto id = report["task_id"].get<int64_t>();
  const auto task = tasks.find(id);
  if (task == tasks.end()) {
    ADD_FAILURE() << "report for a task never handed out: " << body.substr(0, 300);
    return id;
  }
  const bool probe = task->second == "probe";
  EXPECT_EQ(report["status"], probe ? "success" : "failed") << body.substr(0, 300);
  const nlohmann::json expected_result = {
      {"client_version", test::kAgentVersion},
      {"note", probe ? std::string(kProbeNote) : kUnsupportedNote + shown(task->second)},
      {"received_at", "2024-05-06 07:08:09"},
      {"reply_at", "2024-05-06 07:08:09"}};
  EXPECT_EQ(report["result"], expected_result) << body.substr(0, 300);
  return id;
}

TEST_F(FaultTest, RandomHeartbeatRepliesNeitherEndTheAgentNorBreakTheLog) {
  ReplyGenerator generator(20240506);
  std::vector<test::Reply> replies;
  std::map<int64_t, std::string> tasks;  // id -> type, for every task that must be answered
  size_t failing = 0;
  for (int serial = 0; serial < kRandomReplies; ++serial) {
    RandomReply reply = generator.next(serial);
    replies.push_back(reply.reply);
    if (reply.fails) ++failing;
    if (reply.task) {
      ASSERT_TRUE(tasks.emplace(*reply.task, reply.type).second) << serial;
    }
  }
  replies.push_back({200, R"({"code":200})"});  // repeats once the script has run out
  HttpServer server(management());
  server.replies("terminalHeartbeat", replies);
  point_at(server.base_url());

  VELTRA_SKIP_WITHOUT(kFastClock);

  test::AgentProcess& agent = start(10000);  // heartbeats back to back: 3 ms apart
  ASSERT_TRUE(test::wait_until(
      [&] {
        return server.count("terminalHeartbeat") > static_cast<size_t>(kRandomReplies) ||
               agent.wait(0ms).has_value();
      },
      240s));
  ASSERT_EQ(agent.wait(0ms), std::nullopt) << agent.err();
  stop(agent);

  // Every line whole and of a known form.
  const std::vector<LogLine> entries = whole_entries(log());
  std::map<int64_t, std::string> logged_types;
  for (const LogLine& entry : entries) {
    EXPECT_EQ(entry.timestamp, "2024-05-06 07:08:09");
    EXPECT_TRUE(known_message(entry.message, server.base_url())) << entry.message.substr(0, 300);
    static constexpr std::string_view kReceived = test::kTaskReceived;
    if (entry.message.starts_with(kReceived)) {
      const std::size_t type = entry.message.find(" type=");
      const int64_t id =
          std::stoll(entry.message.substr(kReceived.size(), type - kReceived.size()));
      logged_types[id] = entry.message.substr(type + 6);
    }
  }
  EXPECT_EQ(count_messages(entries, kHeartbeatFailed), failing);
  EXPECT_GE(count_messages(entries, kHeartbeatSent), kRandomReplies - failing);

  // Every task answered once, with a well-formed report, its type escaped in the log.
  std::set<int64_t> reported;
  for (const test::SeenRequest& request : server.requests_to("terminalReportTask")) {
    const std::optional<int64_t> id = check_report(request.body, tasks);
    if (id) {
      EXPECT_TRUE(reported.insert(*id).second) << "reported twice: " << *id;
    }
  }
  EXPECT_EQ(reported.size(), tasks.size());
  for (const auto& [id, type] : tasks) {
    EXPECT_TRUE(reported.contains(id)) << "never reported: " << id;
    const auto logged = logged_types.find(id);
    ASSERT_NE(logged, logged_types.end()) << "never logged: " << id;
    EXPECT_EQ(logged->second, escaped(shown(type))) << id;
  }
}

}  // namespace
}  // namespace veltra
