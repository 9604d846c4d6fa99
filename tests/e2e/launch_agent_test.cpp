// --install and --uninstall as a user runs them: the built binary, a private
// HOME, and on PATH beside the stand-in tools a launchctl fixture that records
// how it was called and what it found at the property-list path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/agent_test.hpp"
#include "support/agent_texts.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using test::kLoaded;
using test::kPlistWritten;
using test::kUnloaded;
using test::TempDir;

constexpr const char* kFixtureSays = "launchctl fixture ran\n";

// The list launchd gets, with `program` as line 9 shows it.
std::string expected_plist(const std::string& program) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>com.veltra.agent</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" +
         program +
         "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  <key>KeepAlive</key>\n"
         "  <true/>\n"
         "  <key>ProcessType</key>\n"
         "  <string>Interactive</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// Every file below `root` with its content ("/" for a folder).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    files[path] = entry.is_directory() ? "/" : test::read_file(path).value_or("?");
  }
  return files;
}

// How an executable placed under a folder of a given name shows in the list.
struct Location {
  const char* what;
  const char* folder;   // created in a temporary folder; the agent is copied into it
  const char* as_text;  // the folder as text: ill-formed UTF-8 replaced
  const char* in_list;  // the same with "&", "<", ">" written as entities
};

constexpr Location kLocations[] = {
    {"plain folder", "bin", "bin", "bin"},
    {"XML specials", "a&b<c>", "a&b<c>", "a&amp;b&lt;c&gt;"},
    {"not UTF-8", "caf\xE9", "caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"},
};

class LaunchAgentTest : public test::AgentTest {
 protected:
  void SetUp() override { use_launchctl("exit 0"); }

  // The fixture appends "argc|verb|path|present-or-absent" to the calls file,
  // keeps a copy of the file it was pointed at, prints kFixtureSays and ends
  // with the shell commands of `ending`.
  void use_launchctl(const std::string& ending) {
    test::write_tool(tools().path(), "launchctl",
                     "state=absent\n"
                     "[ -e \"$2\" ] && state=present\n"
                     "printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"$state\" >> '" +
                         calls_path() + "'\n[ -f \"$2\" ] && /bin/cat \"$2\" > '" + seen_path() +
                         "'\nprintf '%s' '" + kFixtureSays + "'\n" + ending);
  }

  test::Ran agent(const std::string& mode) const { return test::run_agent({mode}, environment()); }

  std::string plist_path() const { return home() / "Library/LaunchAgents/com.veltra.agent.plist"; }
  std::string calls_path() const { return files_ / "calls"; }
  std::string seen_path() const { return files_ / "seen"; }
  std::string calls() const { return test::read_file(calls_path()).value_or(""); }
  std::string call(const std::string& verb, const std::string& state) const {
    return "2|" + verb + "|" + plist_path() + "|" + state + "\n";
  }
  std::string install_output() const {
    return kPlistWritten + plist_path() + "\n" + kFixtureSays + kLoaded;
  }

  // Copies the built agent into a folder named `folder`; returns its path.
  std::string copy_agent(const std::string& folder) const {
    const std::string path = programs_ / folder + "/veltra-agent";
    fs::create_directories(programs_ / folder);
    fs::copy_file(test::agent_path(), path);
    return path;
  }

  TempDir files_;
  TempDir programs_;
};

TEST_F(LaunchAgentTest, InstallWritesTheListThenLoadsIt) {
  const test::Ran run = agent("--install");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  // The fixture's line between the two messages shows they reach the shared
  // terminal in order.
  EXPECT_EQ(run.out, install_output());
  EXPECT_EQ(test::read_file(plist_path()), expected_plist(test::agent_path()));
  EXPECT_EQ(calls(), call("load", "present"));
  // launchctl finds the whole list, already closed.
  EXPECT_EQ(test::read_file(seen_path()), expected_plist(test::agent_path()));
}

TEST_F(LaunchAgentTest, LineNineNamesTheExecutableWhereverItIs) {
  for (const Location& location : kLocations) {
    SCOPED_TRACE(location.what);
    const std::string program = copy_agent(location.folder);
    const test::Ran run = test::run_agent({"--install"}, environment(), program);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.out, install_output());
    EXPECT_EQ(test::read_file(plist_path()),
              expected_plist(programs_ / location.in_list + "/veltra-agent"));
  }
}

TEST_F(LaunchAgentTest, PlistlibReadsTheListBack) {
  const char* reader =
      "import json, plistlib, sys\n"
      "with open(sys.argv[1], 'rb') as f: print(json.dumps(plistlib.load(f)))\n";
  if (!run_captured("python3", {"-c", "import plistlib"}).succeeded) {
    GTEST_SKIP() << "python3 with plistlib is not on PATH; the list's bytes are checked elsewhere";
  }
  for (const Location& location : kLocations) {
    SCOPED_TRACE(location.what);
    const std::string program = copy_agent(location.folder);
    ASSERT_EQ(test::run_agent({"--install"}, environment(), program).code, 0);
    const ProcessOutput read = run_captured("python3", {"-c", reader, plist_path()});
    ASSERT_TRUE(read.succeeded) << read.out;
    // Without exceptions; a parse error gives a discarded value.
    const Json plist = Json::parse(read.out, nullptr, false);
    ASSERT_FALSE(plist.is_discarded()) << read.out;
    const Json expected = {
        {"Label", "com.veltra.agent"},
        {"ProgramArguments", Json::array({programs_ / location.as_text + "/veltra-agent"})},
        {"RunAtLoad", true},
        {"KeepAlive", true},
        {"ProcessType", "Interactive"},
    };
    EXPECT_EQ(plist, expected);
  }
}

TEST_F(LaunchAgentTest, InstallRewritesAnOlderListWholeAndLoadsAgain) {
  test::write_file(plist_path(), expected_plist("/old/and/much/longer/path/to/veltra-agent") +
                                     "<!-- trailing bytes of an older list -->\n");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const test::Ran run = agent("--install");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, install_output());
    EXPECT_EQ(test::read_file(plist_path()), expected_plist(test::agent_path()));
  }
  EXPECT_EQ(calls(), call("load", "present") + call("load", "present"));
}

TEST_F(LaunchAgentTest, ListAndFolderModesFollowTheUmask) {
  const mode_t old = ::umask(002);
  const test::Ran run = agent("--install");
  ::umask(old);
  ASSERT_EQ(run.code, 0);
  struct stat file {};
  struct stat folder {};
  ASSERT_EQ(::stat(plist_path().c_str(), &file), 0);
  ASSERT_EQ(::stat((home() / "Library/LaunchAgents").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 07777, 0664u);
  EXPECT_EQ(folder.st_mode & 07777, 0775u);
}

TEST_F(LaunchAgentTest, UnwritableLocationIsReportedAndLoadsNothing) {
  // Root ignores permission bits, so the write is made to fail by what is
  // in the way instead.
  struct Case {
    const char* what;
    std::string in_the_way;
    bool as_folder;
    const char* message;
  };
  const Case cases[] = {
      {"file where the folder must be", home() / "Library/LaunchAgents", false,
       "写入失败: Not a directory (os error 20)\n"},
      {"folder where the list must be", plist_path(), true,
       "写入失败: Is a directory (os error 21)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home() / "Library");
    if (c.as_folder) {
      fs::create_directories(c.in_the_way);
    } else {
      test::write_file(c.in_the_way, "not a folder");
    }
    const test::Ran run = agent("--install");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, c.message);
    EXPECT_EQ(calls(), "");
  }
}

TEST_F(LaunchAgentTest, UninstallUnloadsFirstThenDeletes) {
  struct Case {
    const char* what;
    bool installed;
  };
  for (const Case& c : {Case{"installed", true}, Case{"nothing installed", false}}) {
    SCOPED_TRACE(c.what);
    if (c.installed) {
      ASSERT_EQ(agent("--install").code, 0);
    }
    fs::remove(calls_path());
    const test::Ran run = agent("--uninstall");
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string(kFixtureSays) + kUnloaded);
    EXPECT_EQ(calls(), call("unload", c.installed ? "present" : "absent"));
    EXPECT_FALSE(test::exists(plist_path()));
  }
}

TEST_F(LaunchAgentTest, UninstallReportsTheSameWhenTheListCannotBeDeleted) {
  fs::create_directories(plist_path() + "/inside");
  const test::Ran run = agent("--uninstall");
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.out, std::string(kFixtureSays) + kUnloaded);
  EXPECT_TRUE(test::exists(plist_path() + "/inside"));
}

TEST_F(LaunchAgentTest, WhateverLaunchctlDoesBothModesCarryOn) {
  struct Case {
    const char* what;
    const char* ending;  // of the fixture; none: no launchctl on PATH
    bool executable;
    const char* launchctl_out;
    const char* launchctl_err;
  };
  const Case cases[] = {
      {"fails", "echo 'launchctl: refused' >&2; exit 1", true, kFixtureSays,
       "launchctl: refused\n"},
      {"killed", "echo dying >&2; kill -KILL $$", true, kFixtureSays, "dying\n"},
      {"missing", nullptr, true, "", ""},
      {"not executable", "exit 0", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tools() / "launchctl");
    if (c.ending != nullptr) use_launchctl(c.ending);
    if (!c.executable) fs::permissions(tools() / "launchctl", fs::perms::owner_read);

    const test::Ran install = agent("--install");
    EXPECT_EQ(install.code, 0);
    EXPECT_EQ(install.out, kPlistWritten + plist_path() + "\n" + c.launchctl_out + kLoaded);
    EXPECT_EQ(install.err, c.launchctl_err);
    EXPECT_EQ(test::read_file(plist_path()), expected_plist(test::agent_path()));

    const test::Ran uninstall = agent("--uninstall");
    EXPECT_EQ(uninstall.code, 0);
    EXPECT_EQ(uninstall.out, std::string(c.launchctl_out) + kUnloaded);
    EXPECT_EQ(uninstall.err, c.launchctl_err);
    EXPECT_FALSE(test::exists(plist_path()));
  }
}

TEST_F(LaunchAgentTest, PathsThatAreNotUtf8ArePrintedAndPassedAsText) {
  // The list goes to the real folder; the message and launchctl get the
  // path as text, which here names another file.
  const std::string odd_home = home() / "h\xFF";
  const std::string as_text = home() / "h\xEF\xBF\xBD/Library/LaunchAgents/com.veltra.agent.plist";
  const std::map<std::string, std::string> env = {{"HOME", odd_home}, {"PATH", tools().path()}};
  const test::Ran run = test::run_agent({"--install"}, env);
  EXPECT_EQ(run.out, kPlistWritten + as_text + "\n" + kFixtureSays + kLoaded);
  EXPECT_TRUE(test::exists(odd_home + "/Library/LaunchAgents/com.veltra.agent.plist"));
  EXPECT_EQ(calls(), "2|load|" + as_text + "|absent\n");
}

TEST_F(LaunchAgentTest, NeitherModeTouchesTheDataFolder) {
  ASSERT_EQ(agent("--install").code, 0);
  ASSERT_EQ(agent("--uninstall").code, 0);
  EXPECT_FALSE(test::exists(app_dir()));

  test::write_file(app_dir() + "/config.json", R"({"server_url":"http://127.0.0.1:1"})");
  test::write_file(app_dir() + "/agent.lock", "4242");
  test::write_file(app_dir() + "/Logs/2024-05-06.log", "[2024-05-06 07:08:09] [Info] started\n");
  const auto before = snapshot(app_dir());
  ASSERT_EQ(agent("--install").code, 0);
  ASSERT_EQ(agent("--uninstall").code, 0);
  EXPECT_EQ(snapshot(app_dir()), before);
}

}  // namespace
}  // namespace veltra
