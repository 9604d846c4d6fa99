#include "machine/machine_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_tool;

TEST(DeviceIdFromIoreg, TakesTheFirstNonEmptyQuotedValue) {
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  } cases[] = {
      {"usual form",
       "+-o MacBookPro18,3  <class IOPlatformExpertDevice>\n  {\n"
       "    \"IOPlatformSerialNumber\" = \"C02XXXX\"\n"
       "    \"IOPlatformUUID\" = \"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\"\n  }\n",
       "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"},
      {"leading white space and CRLF", "\t  \"IOPlatformUUID\" = \"abc\"\r\n", "abc"},
      {"too few quotes, later line wins",
       "\"IOPlatformUUID\" = \"unterminated\n\"IOPlatformUUID\" = \"good\"\n", "good"},
      {"empty value skipped", "\"IOPlatformUUID\" = \"\"\n\"IOPlatformUUID\" = \"x\"", "x"},
      {"first line wins", "\"IOPlatformUUID\" = \"a\"\n\"IOPlatformUUID\" = \"b\"", "a"},
      {"key without quotes", "IOPlatformUUID = \"v\" \"w\"", " "},
      {"case-sensitive key", "\"ioplatformuuid\" = \"v\"", std::nullopt},
      {"value kept as is", "\"IOPlatformUUID\" = \"a b=c\" trailing", "a b=c"},
      {"no such line", "nothing here\n", std::nullopt},
      {"empty output", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(device_id_from_ioreg(c.output), c.expected) << c.name;
}

// The full stop is the only test of an address: "not.an.address" passes, while an IPv6 address
// without one counts as no answer.
TEST(IpFromIpconfig, NeedsAFullStopAndIsTrimmed) {
  EXPECT_EQ(ip_from_ipconfig(" 10.0.0.5\n"), "10.0.0.5");
  EXPECT_EQ(ip_from_ipconfig("not.an.address"), "not.an.address");
  EXPECT_EQ(ip_from_ipconfig("fe80::1\n"), std::nullopt);
  EXPECT_EQ(ip_from_ipconfig(""), std::nullopt);
}

// White space around the line is ignored, but "ether" must come first and be followed by a value.
// A line with the bare word is passed over for the next.
TEST(MacFromIfconfig, TakesTheFirstLineStartingWithEther) {
  const struct {
    const char* name;
    std::string output;
    std::optional<std::string> expected;
  } cases[] = {
      {"usual form",
       "en0: flags=8863<UP,BROADCAST> mtu 1500\n\toptions=400<CHANNEL_IO>\n"
       "\tether a4:83:e7:12:34:56 \n\tinet 192.168.1.20 netmask 0xffffff00\n",
       "a4:83:e7:12:34:56"},
      {"bare word ether does not qualify", "\tether\n\tether  AA:BB \n", "AA:BB"},
      {"ether in the middle does not qualify", "\tnot ether 11:22\n", std::nullopt},
      {"first qualifying line wins", "ether one\nether two\n", "one"},
      {"no such line", "en0: flags\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mac_from_ifconfig(c.output), c.expected) << c.name;
}

class CollectTest : public ::testing::Test {
 protected:
  // sh and cat are linked in because PATH holds nothing else; the real system tools stay out of
  // reach even where they exist.
  CollectTest() : path_("PATH", tools_.path()) {
    for (const char* program : {"sh", "cat"}) {
      ::symlink((std::string("/bin/") + program).c_str(), (tools_ / program).c_str());
    }
  }
  TempDir tools_;
  ScopedEnv path_;
};

// The host name and the processor count are filled in even though no tool can be found.
TEST_F(CollectTest, EveryToolMissingGivesTheFallbacks) {
  const MachineInfo info = collect();
  EXPECT_FALSE(info.hostname.empty());
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.device_id, "");
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.mac, "");
  EXPECT_EQ(info.cpu_count, static_cast<uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST_F(CollectTest, ReadsEachToolWithItsArguments) {
  test::FakeTools::install(tools_.path());
  const MachineInfo info = collect();
  EXPECT_EQ(info.os_version, "14.5\n");  // kept untrimmed
  EXPECT_EQ(info.device_id, test::FakeTools::kDeviceId);
  EXPECT_EQ(info.ip, test::FakeTools::kIp);
  EXPECT_EQ(info.mac, test::FakeTools::kMac);
}

TEST_F(CollectTest, InterfacesAreChosenIndependentlyAndFailuresDiscardOutput) {
  // en0 has no IPv4 address but an Ethernet address; en1 the other way round.
  // sw_vers prints a value yet fails, which counts as no value.
  write_tool(tools_.path(), "sw_vers", "echo 14.5; exit 1");
  // $2 is the interface. en0 gets fe80::1, which has no full stop and is refused, so en1 is asked
  // and its answer is trimmed to 10.1.2.3.
  write_tool(tools_.path(), "ipconfig", "[ \"$2\" = en1 ] && echo ' 10.1.2.3 ' || echo 'fe80::1'");
  // For en1 the test in the script is false, so it prints nothing and fails; the address can only
  // come from en0.
  write_tool(tools_.path(), "ifconfig",
             "[ \"$1\" = en0 ] && printf '\\tether 00:11:22:33:44:55\\n'");
  // The script prints the byte 0xFF, which is not valid UTF-8. It must come out as the replacement
  // character U+FFFD, the bytes EF BF BD.
  write_tool(tools_.path(), "ioreg", "printf '\"IOPlatformUUID\" = \"\\377id\"\\n'");
  const MachineInfo info = collect();
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.ip, "10.1.2.3");
  EXPECT_EQ(info.mac, "00:11:22:33:44:55");
  EXPECT_EQ(info.device_id, "\xEF\xBF\xBDid");
}

// Each call appends the interface it was asked for to a file, so a single "en0" proves that en1
// was never tried.
TEST_F(CollectTest, SecondInterfaceIsNotAskedWhenTheFirstAnswers) {
  TempDir work;
  write_tool(tools_.path(), "ipconfig",
             "echo \"$2\" >> '" + work.path() + "/calls'; echo 192.168.0.2");
  EXPECT_EQ(collect().ip, "192.168.0.2");
  EXPECT_EQ(test::read_file(work / "calls"), "en0\n");
}

}  // namespace
}  // namespace veltra
