// The info mode as a user runs it: the built binary, a private HOME, and
// stand-in tools alone on PATH.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "machine/fingerprint.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::host_name;
using test::TempDir;

std::string expected_report(const MachineInfo& info, const std::string& url) {
  return "server_url: " + url + "\ndevice_id: " + info.device_id + "\nhostname: " + info.hostname +
         "\nip: " + info.ip + "\nmac: " + info.mac + "\nos_version: " + info.os_version +
         "\ncpu_count: " + std::to_string(info.cpu_count) + "\nfingerprint: " + fingerprint(info) +
         "\n";
}

class InfoModeTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    return {{"HOME", home_.path()}, {"PATH", tools_.path()}};
  }
  TempDir home_;
  TempDir tools_;
};

TEST_F(InfoModeTest, PrintsTheEightLinesWithAnEmptyLineAfterTheVersion) {
  test::FakeTools::install(tools_.path());
  test::write_file(home_ / "Library/Application Support/VeltraLite/config.json",
                   R"({"server_url":"https://mdm.example.com/base/"})");
  MachineInfo info;
  info.hostname = host_name();
  info.os_version = test::FakeTools::kOsVersion;
  info.device_id = test::FakeTools::kDeviceId;
  info.ip = test::FakeTools::kIp;
  info.mac = test::FakeTools::kMac;
  info.cpu_count = static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN));

  const test::Finished run = test::run_agent({"unknown", "--info", "\xFF"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_report(info, "https://mdm.example.com/base/"));
  EXPECT_NE(run.out.find("os_version: 14.5\n\ncpu_count: "), std::string::npos);
}

TEST_F(InfoModeTest, EveryToolMissingStillGivesACompleteReportAndCreatesNothing) {
  MachineInfo info;
  info.hostname = host_name();
  info.ip = "127.0.0.1";
  info.cpu_count = static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN));

  const test::Finished run = test::run_agent({"--info"}, env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected_report(info, "http://localhost:8000"));
  EXPECT_FALSE(test::exists(home_ / "Library"));
}

}  // namespace
}  // namespace veltra
