// The info mode as a user runs it: the built binary, a private HOME, and
// stand-in tools alone on PATH (or none at all).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "machine/fingerprint.hpp"
#include "support/agent_test.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::host_name;

std::string expected_report(const MachineInfo& info, const std::string& url) {
  return "server_url: " + url + "\ndevice_id: " + info.device_id + "\nhostname: " + info.hostname +
         "\nip: " + info.ip + "\nmac: " + info.mac + "\nos_version: " + info.os_version +
         "\ncpu_count: " + std::to_string(info.cpu_count) + "\nfingerprint: " + fingerprint(info) +
         "\n";
}

class InfoModeTest : public test::AgentTest {};

TEST_F(InfoModeTest, PrintsTheEightLinesWithAnEmptyLineAfterTheVersion) {
  point_at("https://mdm.example.com/base/");
  MachineInfo info;
  info.hostname = host_name();
  info.os_version = test::FakeTools::kOsVersion;
  info.device_id = test::FakeTools::kDeviceId;
  info.ip = test::FakeTools::kIp;
  info.mac = test::FakeTools::kMac;
  info.cpu_count = static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN));

  const test::Ran run = test::run_agent({"unknown", "--info", "\xFF"}, environment());
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_report(info, "https://mdm.example.com/base/"));
  EXPECT_NE(run.out.find("os_version: 14.5\n\ncpu_count: "), std::string::npos);
}

TEST_F(InfoModeTest, EveryToolMissingStillGivesACompleteReportAndCreatesNothing) {
  std::filesystem::remove_all(tools().path());
  std::filesystem::create_directories(tools().path());
  MachineInfo info;
  info.hostname = host_name();
  info.ip = "127.0.0.1";
  info.cpu_count = static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN));

  const test::Ran run = test::run_agent({"--info"}, environment());
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_report(info, "http://localhost:8000"));
  EXPECT_FALSE(test::exists(home() / "Library"));
}

}  // namespace
}  // namespace veltra
