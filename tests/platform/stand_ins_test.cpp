// The committed Linux stand-ins for the macOS tools (platform/linux/bin):
// called exactly as the agent calls them, their output must be read by the
// agent's own parsers as this machine's real data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>

#include "base/process.hpp"
#include "base/text.hpp"
#include "kit/child.hpp"
#include "machine/machine_info.hpp"
#include "main/launch_agent_plist.hpp"
#include "support/agent_texts.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string bin_dir() {
  return test::source_dir() + "/platform/linux/bin";
}
std::string tool(const std::string& name) {
  return bin_dir() + "/" + name;
}

/// `program` with `args` run to its end in this process's environment, both
/// of its streams kept.
test::Ran run_tool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::run_to_end(argv, test::environment_with({})).value_or(test::Ran{});
}

// The first VERSION_ID of os-release, quotes removed; empty when none.
std::string os_release_version() {
  const std::string content = test::read_file("/etc/os-release").value_or("");
  // Needs multiline so that ^ and $ match at each line, not just at the ends of the file. The
  // quotes stay outside the group: VERSION_ID="22.04" gives 22.04.
  static const std::regex version(R"re(^VERSION_ID=["']?([^"'\n]*)["']?$)re",
                                  std::regex::multiline);
  std::smatch match;
  return std::regex_search(content, match, version) ? match[1].str() : "";
}

std::string machine_id() {
  // The trim takes off the file's line feed, so that a regular id has exactly 32 characters. A
  // missing file gives an empty id, which the test below skips on.
  return std::string(trim(test::read_file("/etc/machine-id").value_or("")));
}

// Interface name by IPv4 address, for every interface but loopback.
std::map<std::string, std::string> ipv4_interfaces() {
  std::map<std::string, std::string> found;
  ifaddrs* list = nullptr;
  // A failed query looks like a machine without interfaces, and the address test then skips
  // instead of failing.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so the pointer is tested before its
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
    // Both the address and the name are copied into strings here, because the names in the list
    // are gone after freeifaddrs.
    found[text] = entry->ifa_name;
  }
  ::freeifaddrs(list);
  return found;
}

std::string system_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// The interpreter behind "python3" when it has plistlib; launchers such as
// pyenv's cost a second per call, so tests link the interpreter itself.
std::optional<std::string> python_with_plistlib() {
  const ProcessOutput output =
      run_captured("python3", {"-c", "import plistlib, sys; print(sys.executable)"});
  // Covers a missing python3, one without plistlib (the import fails) and an interpreter that
  // cannot name its own path.
  if (!output.succeeded || trim(output.out).empty()) return std::nullopt;
  return std::string(trim(output.out));
}
bool has_ip() {
  return run_captured("ip", {"-V"}).succeeded;
}

// A folder with links to the few system programs the stand-ins use, without
// python3 and ip, to walk the stand-ins' fallbacks.
void link_basic_tools(const std::string& dir) {
  for (const char* name : {"sh", "sed", "grep", "head", "tr", "cat"}) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      if (test::exists(std::string(folder) + name)) {
        fs::create_symlink(std::string(folder) + name, dir + "/" + name);
        // The first folder that has the program wins. Where /bin is a link to /usr/bin both have
        // it, and a second create_symlink of the same name would throw.
        break;
      }
    }
  }
}

TEST(StandInsTest, CollectReadsTheVersionAndMachineIdThroughThem) {
  const std::string version = os_release_version();
  const std::string id = machine_id();
  if (version.empty() || id.size() != 32) {
    GTEST_SKIP() << "this system names no VERSION_ID or has no /etc/machine-id";
  }
  const test::ScopedEnv path("PATH", bin_dir() + ":" + system_path());
  const MachineInfo info = collect();

  // The version keeps the line feed that sw_vers prints; collect() does not trim it.
  EXPECT_EQ(info.os_version, version + "\n");
  EXPECT_TRUE(
      std::regex_match(info.device_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                  "[0-9A-F]{12}")))
      << info.device_id;
  // Undoes the UUID form: without its dashes and in lower case, the 8-4-4-4-12 groups must give
  // back the 32 digits of the machine id, in the same order.
  std::string digits;
  for (const char c : info.device_id) {
    if (c != '-') digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(digits, id);
}

TEST(StandInsTest, CollectReadsTheAddressesOfOneInterfaceThroughThem) {
  const auto interfaces = ipv4_interfaces();
  if (interfaces.empty() || !has_ip()) {
    GTEST_SKIP() << "no non-loopback IPv4 interface, or no ip command";
  }
  const test::ScopedEnv path("PATH", bin_dir() + ":" + system_path());
  const MachineInfo info = collect();
  // The address belongs to a real interface, and the Ethernet address is
  // that same interface's.
  ASSERT_EQ(interfaces.count(info.ip), 1u) << info.ip;
  // The assertion above has to stop the test first, since at() throws for an address that is not
  // in the map.
  const std::string name = interfaces.at(info.ip);
  const std::string ether = test::read_file("/sys/class/net/" + name + "/address").value_or("");
  EXPECT_EQ(info.mac, trim(ether));
}

TEST(StandInsTest, OnlyEn0Exists) {
  EXPECT_EQ(tool_output(tool("ipconfig"), {"getifaddr", "en1"}).value_or(""), "");
  const test::Ran ifconfig = run_tool(tool("ifconfig"), {"en1"});
  EXPECT_NE(ifconfig.code, 0);
  EXPECT_EQ(ifconfig.out, "");
  EXPECT_EQ(ifconfig.err, "ifconfig: interface en1 does not exist\n");
}

TEST(StandInsTest, WithoutTheIpCommandThereIsNoAddressButStillAnEtherLine) {
  TempDir tools;
  link_basic_tools(tools.path());
  const test::ScopedEnv path("PATH", tools.path());
  EXPECT_EQ(tool_output(tool("ipconfig"), {"getifaddr", "en0"}).value_or(""), "");

  bool has_ethernet = false;
  std::error_code no_sysfs;  // as on a Mac: then no interface is listed
  for (const auto& entry : fs::directory_iterator("/sys/class/net", no_sysfs)) {
    const std::string dir = entry.path().string();
    has_ethernet |= trim(test::read_file(dir + "/type").value_or("")) == "1" &&
                    trim(test::read_file(dir + "/address").value_or("")) != "00:00:00:00:00:00";
  }
  if (!has_ethernet) GTEST_SKIP() << "no Ethernet interface in /sys/class/net";
  const std::optional<std::string> mac =
      mac_from_ifconfig(tool_output(tool("ifconfig"), {"en0"}).value_or(""));
  ASSERT_TRUE(mac.has_value());
  EXPECT_TRUE(std::regex_match(*mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << *mac;
}

TEST(StandInsTest, OtherArgumentsAreRefusedWithUsage) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"sw_vers", {}},
      {"sw_vers", {"-buildVersion"}},
      {"ioreg", {"-l"}},
      {"ioreg", {"-rd1", "-c", "IOUSBDevice"}},
      {"ipconfig", {"getifaddr"}},
      {"ipconfig", {"getpacket", "en0"}},
      {"ifconfig", {}},
      {"ifconfig", {"en0", "down"}},
      {"launchctl", {"load"}},
      {"launchctl", {"start", "com.veltra.agent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " with " + std::to_string(c.args.size()) + " args");
    const test::Ran output = run_tool(tool(c.program), c.args);
    EXPECT_NE(output.code, 0);
    EXPECT_EQ(output.out, "");
    EXPECT_TRUE(output.err.starts_with("usage: " + std::string(c.program))) << output.err;
  }
}

TEST(StandInsTest, LaunchctlChecksTheListItIsGiven) {
  TempDir files;
  const std::string program = "/Applications/A&B <Agent>/veltra-agent";
  const std::string good = launch_agent_plist(program);
  const auto without = [&](const std::string& line) {
    std::string text = good;
    text.erase(text.find(line), line.size());
    return text;
  };
  struct Case {
    const char* what;
    std::string content;
    bool accepted;
  };
  const Case cases[] = {
      {"the agent's list", good, true},
      {"an unescaped ampersand",
       good.substr(0, good.find("&amp;") + 1) + good.substr(good.find("&amp;") + 5), false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"no KeepAlive", without("  <key>KeepAlive</key>\n  <true/>\n"), false},
      {"a key without its value", without("  <true/>\n"), false},
      {"empty file", "", false},
  };
  TempDir basic;
  link_basic_tools(basic.path());
  struct Reader {
    const char* what;
    std::string path;
  };
  std::vector<Reader> readers = {{"line check", basic.path()}};
  TempDir with_python;
  if (const auto python = python_with_plistlib()) {
    link_basic_tools(with_python.path());
    fs::create_symlink(*python, with_python / "python3");
    readers.push_back({"plistlib", with_python.path()});
  } else {
    std::cout << "python3 with plistlib not found: only the line check is tried\n";
  }

  for (const Reader& reader : readers) {
    const test::ScopedEnv path("PATH", reader.path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(reader.what) + ": " + c.what);
      test::write_file(files / "list.plist", c.content);
      // Both verbs check the same way; a refusal is tried with one.
      const std::vector<std::string> verbs = c.accepted ? std::vector<std::string>{"load", "unload"}
                                                        : std::vector<std::string>{"load"};
      for (const std::string& verb : verbs) {
        const test::Ran output = run_tool(tool("launchctl"), {verb, files / "list.plist"});
        EXPECT_EQ(output.code == 0, c.accepted) << output.err;
        if (c.accepted) {
          EXPECT_TRUE(
              output.out.starts_with("launchctl (stand-in): would " + verb + " com.veltra.agent: "))
              << output.out;
          EXPECT_NE(output.out.find(program), std::string::npos) << output.out;
          EXPECT_EQ(output.err, "");
        } else {
          EXPECT_EQ(output.out, "");
          EXPECT_TRUE(output.err.starts_with("launchctl: " + files / "list.plist" + ": "))
              << output.err;
        }
      }
    }
    const test::Ran missing = run_tool(tool("launchctl"), {"load", files / "none.plist"});
    EXPECT_NE(missing.code, 0);
    EXPECT_EQ(missing.err, "launchctl: " + files / "none.plist" + ": No such file or directory\n");
  }
}

TEST(StandInsTest, TheAgentInstallsAndUninstallsThroughThem) {
  TempDir home;
  const std::map<std::string, std::string> env = {{"HOME", home.path()},
                                                  {"PATH", bin_dir() + ":" + system_path()}};
  const std::string plist = home / "Library/LaunchAgents/com.veltra.agent.plist";

  const test::Ran install = test::run_agent({"--install"}, env);
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(install.out,
            test::kPlistWritten + plist +
                "\nlaunchctl (stand-in): would load com.veltra.agent: start " + test::agent_path() +
                " now and at every login, restart it whenever it ends (Interactive)\n" +
                test::kLoaded);

  const test::Ran uninstall = test::run_agent({"--uninstall"}, env);
  EXPECT_EQ(uninstall.err, "");
  EXPECT_EQ(uninstall.out, "launchctl (stand-in): would unload com.veltra.agent: stop " +
                               test::agent_path() + "\n" + test::kUnloaded);
}

}  // namespace
}  // namespace veltra
