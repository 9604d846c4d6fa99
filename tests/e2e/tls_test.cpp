// The resident agent over HTTPS, end to end: the built binary against HTTPS
// test servers whose certificates come from a CA made for the test. The agent
// trusts that CA only inside a mount namespace of its own, where the CA store
// libcurl reads holds nothing else (see kit/test_ca.hpp); where such a
// namespace cannot be made, the tests skip and say why.
//
// The sleep preload (kit/sleep_preload.cpp) runs the schedule a hundred
// times faster: a heartbeat every 0.3 s, the policy query after 0.1 s, the
// update check after 0.3 s.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "kit/test_ca.hpp"
#include "support/agent_test.hpp"
#include "support/agent_texts.hpp"
#include "support/management_server.hpp"
#include "support/raw_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::CertFields;
using test::HttpServer;
using test::Identity;
using test::kHeartbeatFailed;
using test::kHeartbeatSent;
using test::kManagementPath;
using test::kPolicyFailed;
using test::kReportSent;
using test::kUpdateFailed;
using test::kWhitelistsFetched;
using test::management;
using test::RawServer;
using test::RawStep;
using test::TempDir;
using test::TlsVersions;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

/// The agent's home and a test CA that the agent started by start() trusts.
class TlsTest : public test::AgentTest {
 protected:
  TlsTest() : trusted_(ca_, trust_.path(), test::private_mounts_path()) {}

  void SetUp() override {
    if (const std::optional<std::string> why = trusted_.unavailable()) GTEST_SKIP() << *why;
  }

  /// Starts the agent trusting the test CA, its schedule a hundred times
  /// faster or, with `sleep_divisor` empty, on the real clock. With
  /// `lenient_openssl`, OpenSSL in the agent allows TLS 1.0 and weak ciphers
  /// unless told otherwise, so that only the agent's own settings can refuse
  /// what it must refuse.
  test::AgentProcess& start(bool lenient_openssl = false, std::optional<long> sleep_divisor = 100) {
    return start_trusting(trusted_, lenient_openssl, sleep_divisor);
  }
  test::AgentProcess& start_trusting(const test::TrustedCa& trusted, bool lenient_openssl = false,
                                     std::optional<long> sleep_divisor = 100) {
    std::map<std::string, std::string> env = environment(sleep_divisor);
    if (lenient_openssl) {
      const std::string config = home() / "openssl.cnf";
      test::write_file(config,
                       "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                       "system_default = lenient\n[lenient]\n"
                       "MinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n");
      env["OPENSSL_CONF"] = config;
    }
    return AgentTest::start(trusted.arguments(test::agent_path()), env, trusted.launcher());
  }

  /// Waits until every kind of request has failed, and the heartbeat twice:
  /// the agent went on to its next cycle.
  bool wait_for_every_kind_to_fail() const {
    return test::wait_until(
        [&] {
          return log_count(kHeartbeatFailed) >= 2 && log_has(kPolicyFailed) &&
                 log_has(test::whitelist_failed("application")) && log_has(kUpdateFailed);
        },
        60s);
  }

  /// Checks that the log holds the success line of every exchange, the
  /// task `task_id` (a probe) answered, and no error at all.
  void expect_every_exchange_succeeded(int task_id) const {
    for (const std::string& line :
         {std::string(kHeartbeatSent), test::task_received(task_id, "probe"),
          test::task_reported(task_id, "success"), std::string(test::kPolicyFetched),
          std::string(kWhitelistsFetched), test::update_checked(true)}) {
      EXPECT_TRUE(log_has(std::string(kStamp) + "[Info] " + line + "\n")) << line;
    }
    EXPECT_FALSE(log_has("[Error]")) << log();
  }

  test::TestCa ca_;
  TempDir trust_;
  test::TrustedCa trusted_;
};

// ---------------------------------------------------------------------------
// A trusted certificate for 127.0.0.1

class TlsVersionTest : public TlsTest, public ::testing::WithParamInterface<TlsVersions> {};

TEST_P(TlsVersionTest, EveryRequestKindSucceedsWithACertificateFor127001) {
  const Identity identity = ca_.issue(CertFields::loopback());
  HttpServer server(management({identity.cert(), identity.key(), GetParam()}));
  server.replies("terminalHeartbeat", {{200, R"({"data":{"task":{"id":42,"type":"probe"}}})"},
                                       {200, R"({"code":200})"}});
  server.reply("terminalPullPolicy", {200, R"({"code":200,"data":{}})"});
  server.reply("terminalCheckUpdate", {200, R"({"code":200,"data":{"has_update":true}})"});
  point_at(server.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(server.wait_for("terminalHeartbeat", 2));
  ASSERT_TRUE(server.wait_for("terminalReportTask", 1));
  ASSERT_TRUE(server.wait_for("terminalGetWhitelist", 2));
  ASSERT_TRUE(server.wait_for("terminalCheckUpdate", 1));
  ASSERT_TRUE(test::wait_until([&] {
    return log_has(kWhitelistsFetched) && log_has(test::kUpdateChecked) && log_has(kReportSent);
  })) << log();
  stop(agent);
  expect_every_exchange_succeeded(42);

  // What went over TLS is what goes over HTTP.
  const test::SeenRequest heartbeat = server.requests_to("terminalHeartbeat").front();
  EXPECT_EQ(heartbeat.method, "POST");
  EXPECT_EQ(heartbeat.body, test::heartbeat_body(test::fake_tools_machine()));
  const test::SeenRequest report = server.requests_to("terminalReportTask").front();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.body, test::task_report_body(42, "success", test::kProbeNote));
  std::vector<std::string> queries;
  for (const test::SeenRequest& request : server.requests()) {
    if (request.method == "GET") queries.push_back(request.target);
  }
  const std::string prefix = kManagementPath;
  // The update worker runs beside the policy worker: on a busy machine its
  // query may come between the policy worker's.
  const std::string update = prefix + test::update_check_query();
  EXPECT_EQ(std::ranges::count(queries, update), 1);
  std::erase(queries, update);
  EXPECT_EQ(queries,
            (std::vector<std::string>{
                prefix + "terminalPullPolicy?device_id=0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9",
                prefix + "terminalGetWhitelist?type=usb",
                prefix + "terminalGetWhitelist?type=application"}));
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsVersionTest,
                         ::testing::Values(TlsVersions::kCurrent, TlsVersions::kTls12Only),
                         [](const auto& tested) {
                           return tested.param == TlsVersions::kCurrent ? "tls_1_2_and_newer"
                                                                        : "tls_1_2_only";
                         });

/// Has `first` send every request of the agent on to the same endpoint of
/// `second`, by each kind of redirect that the agent follows.
void redirect_every_request(HttpServer& first, const HttpServer& second) {
  first.reply("terminalHeartbeat", {302, "{}", second.endpoint_url("terminalHeartbeat")});
  first.reply("terminalPullPolicy", {301, "{}", second.endpoint_url("terminalPullPolicy?moved=1")});
  first.reply("terminalGetWhitelist",
              {307, "{}", second.endpoint_url("terminalGetWhitelist?moved=1")});
  first.reply("terminalCheckUpdate",
              {308, "{}", second.endpoint_url("terminalCheckUpdate?moved=1")});
}

TEST_F(TlsTest, RedirectToAnotherHttpsServerIsFollowed) {
  const Identity first_identity = ca_.issue(CertFields::loopback());
  const Identity second_identity = ca_.issue(CertFields::loopback());
  HttpServer first(management({first_identity.cert(), first_identity.key()}));
  HttpServer second(management({second_identity.cert(), second_identity.key()}));
  redirect_every_request(first, second);
  second.replies("terminalHeartbeat",
                 {{200, R"({"data":{"task":{"id":7,"type":"probe"}}})"}, {200, R"({"code":200})"}});
  second.reply("terminalPullPolicy", {200, R"({"code":200})"});
  second.reply("terminalCheckUpdate", {200, R"({"data":{"has_update":true}})"});
  point_at(first.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(first.wait_for("terminalReportTask", 1));
  ASSERT_TRUE(second.wait_for("terminalGetWhitelist", 2));
  ASSERT_TRUE(second.wait_for("terminalCheckUpdate", 1));
  ASSERT_TRUE(test::wait_until([&] {
    return log_has(kWhitelistsFetched) && log_has(test::kUpdateChecked) && log_has(kReportSent);
  })) << log();
  stop(agent);
  expect_every_exchange_succeeded(7);

  // The POST came back as a GET without body; the others as they were.
  const test::SeenRequest heartbeat = second.requests_to("terminalHeartbeat").front();
  EXPECT_EQ(heartbeat.method, "GET");
  EXPECT_EQ(heartbeat.body, "");
  EXPECT_EQ(second.requests_to("terminalPullPolicy").front().target,
            std::string(kManagementPath) + "terminalPullPolicy?moved=1");
  EXPECT_EQ(second.requests_to("terminalCheckUpdate").front().target,
            std::string(kManagementPath) + "terminalCheckUpdate?moved=1");
  EXPECT_EQ(second.count("terminalReportTask"), 0u);  // the report goes to the configured server
}

TEST_F(TlsTest, RedirectToAServerWithAnExpiredCertificateIsRefused) {
  const Identity first_identity = ca_.issue(CertFields::loopback());
  const Identity second_identity = ca_.issue(CertFields::expired());
  HttpServer first(management({first_identity.cert(), first_identity.key()}));
  HttpServer second(management({second_identity.cert(), second_identity.key()}));
  redirect_every_request(first, second);
  point_at(first.base_url());
  test::AgentProcess& agent = start();
  ASSERT_TRUE(wait_for_every_kind_to_fail()) << log();
  stop(agent);

  EXPECT_EQ(second.requests().size(), 0u);
  EXPECT_GE(first.count("terminalHeartbeat"), 2u);
  const std::string there = second.base_url() + kManagementPath;
  for (const std::string& line : {kHeartbeatFailed + there + "terminalHeartbeat",
                                  kPolicyFailed + there + "terminalPullPolicy?moved=1",
                                  kUpdateFailed + there + "terminalCheckUpdate?moved=1"}) {
    EXPECT_TRUE(log_has(line + ": Connection Failed: TLS error: SSL certificate problem: "
                               "certificate has expired\n"))
        << line;
  }
  EXPECT_FALSE(log_has("成功")) << log();
}

// ---------------------------------------------------------------------------
// Connections the server closes

// The server closes each connection with a close_notify right after its
// reply. The agent's next request, ten seconds later, finds the alert (which
// libcurl alone would take for a live connection) and goes out on a new
// connection instead of being written to the closed one.
TEST_F(TlsTest, AConnectionTheServerClosedWhileIdleIsNotUsedAgain) {
  const Identity identity = ca_.issue(CertFields::loopback());
  RawServer server({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"code\":200}"),
                    RawStep::close_notify()},
                   identity.cert(), identity.key());
  point_at(server.url(""));
  test::AgentProcess& agent =
      start(false, std::nullopt);  // real clock: the policy query after 10 s
  ASSERT_TRUE(test::wait_until([&] { return log_has("[策略] "); }, 60s)) << log();
  stop(agent);

  EXPECT_TRUE(log_has(std::string(kStamp) + "[Info] " + kHeartbeatSent + "\n")) << log();
  EXPECT_TRUE(log_has(std::string(kStamp) + "[Info] " + test::kPolicyFetched + "\n")) << log();
  const std::vector<std::string> lines = server.request_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "POST /maker/veltra/terminalHeartbeat HTTP/1.1");
  EXPECT_TRUE(lines[1].starts_with("GET /maker/veltra/terminalPullPolicy?")) << lines[1];
}

// ---------------------------------------------------------------------------
// Servers the agent must refuse

/// Asks `url` from the test itself, trusting only the bundle `ca_bundle`,
/// after `relax` has loosened what the agent insists on; true on status 200.
bool fetch_relaxed(const std::string& url, const std::string& ca_bundle,
                   const std::function<void(CURL*)>& relax) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_bundle.c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  relax(curl);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return code == CURLE_OK && status == 200;
}

struct RefusalCase {
  const char* name;
  CertFields cert;
  TlsVersions versions;
  const char* mentions;              // a word of the TLS library's reason in every failure line
  std::function<void(CURL*)> relax;  // what a client gives up to get through all the same
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.name;
}

const RefusalCase kRefusalCases[] = {
    {"certificate_for_another_name", CertFields::wrong_name(), TlsVersions::kCurrent, "127.0.0.1",
     [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L); }},
    {"expired_certificate", CertFields::expired(), TlsVersions::kCurrent, "expired",
     [](CURL* curl) { curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L); }},
    {"server_offering_only_tls_1_0_and_1_1", CertFields::loopback(), TlsVersions::kLegacyOnly,
     "protocol",
     [](CURL* curl) {
       const long versions = static_cast<long>(CURL_SSLVERSION_TLSv1_0) |
                             static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_1);
       curl_easy_setopt(curl, CURLOPT_SSLVERSION, versions);
       curl_easy_setopt(curl, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:@SECLEVEL=0");
     }},
};

class TlsRefusalTest : public TlsTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsRefusalTest, SendsNothingLogsEveryFailureAndGoesOn) {
  const RefusalCase& c = GetParam();
  const Identity identity = ca_.issue(c.cert);
  HttpServer server(management({identity.cert(), identity.key(), c.versions}));
  point_at(server.base_url());
  test::AgentProcess& agent = start(true);
  ASSERT_TRUE(wait_for_every_kind_to_fail()) << log();
  stop(agent);
  EXPECT_EQ(server.requests().size(), 0u);

  const std::string head = server.base_url() + kManagementPath;
  size_t failures = 0;
  for (const std::string& line : lines_of(log())) {
    EXPECT_EQ(line.find("成功"), std::string::npos) << line;
    const size_t reason = line.find("失败: ");
    if (reason == std::string::npos) continue;
    ++failures;
    const std::string error = line.substr(reason + std::string("失败: ").size());
    EXPECT_TRUE(error.starts_with(head)) << error;
    const size_t kind = error.find(": Connection Failed: TLS error: ");
    ASSERT_NE(kind, std::string::npos) << error;
    EXPECT_NE(error.find(c.mentions, kind), std::string::npos) << error;
  }
  EXPECT_GE(failures, 4u);

  // The same server answers a client that gives up the point in question.
  EXPECT_TRUE(fetch_relaxed(head + "control", trusted_.bundle(), c.relax));
  EXPECT_EQ(server.count("control"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

// ---------------------------------------------------------------------------
// Where the system keeps a root: its CA bundle file, its CA directory

struct PlacementCase {
  const char* name;
  test::Placement placement;  // always beside the system's own roots
  bool trusted;
};

void PrintTo(const PlacementCase& c, std::ostream* out) {
  *out << c.name;
}

const PlacementCase kPlacementCases[] = {
    {"bundle_only", {.in_bundle = true, .in_directory = false, .system_roots = true}, true},
    {"directory_only", {.in_bundle = false, .in_directory = true, .system_roots = true}, true},
    {"bundle_and_directory", {.in_bundle = true, .in_directory = true, .system_roots = true}, true},
    {"neither", {.in_bundle = false, .in_directory = false, .system_roots = true}, false},
};

class TlsTrustTest : public TlsTest, public ::testing::WithParamInterface<PlacementCase> {};

// A root appended to the bundle alone counts as much as one linked into the
// directory alone, as for libcurl's own defaults.
TEST_P(TlsTrustTest, TheAgentTrustsExactlyTheRootsOfTheBundleAndTheDirectory) {
  const PlacementCase& c = GetParam();
  const TempDir folder;
  const test::TrustedCa trusted(ca_, folder.path(), test::private_mounts_path(), c.placement);
  const Identity identity = ca_.issue(CertFields::loopback());
  HttpServer server(management({identity.cert(), identity.key()}));
  server.reply("terminalPullPolicy", {200, R"({"code":200})"});
  point_at(server.base_url());
  test::AgentProcess& agent = start_trusting(trusted);
  if (c.trusted) {
    ASSERT_TRUE(server.wait_for("terminalHeartbeat", 2));
    ASSERT_TRUE(test::wait_until([&] { return log_count(kHeartbeatSent) >= 2; })) << log();
    stop(agent);
    EXPECT_FALSE(log_has("[Error]")) << log();
    return;
  }
  ASSERT_TRUE(wait_for_every_kind_to_fail()) << log();
  stop(agent);
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_TRUE(log_has(kHeartbeatFailed + server.base_url() + kManagementPath +
                      "terminalHeartbeat: Connection Failed: TLS error: SSL certificate "
                      "problem: unable to get local issuer certificate\n"))
      << log();
  EXPECT_FALSE(log_has("成功")) << log();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsTrustTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace veltra
