// The installer package's postinstall, run with stand-ins for the macOS
// commands it calls (ps, id, launchctl) first on PATH: where it starts the
// agent again after an upgrade. preinstall stops it in the sessions of the
// same list (scripts/check-package checks that both say it alike).
#include <gtest/gtest.h>

#include <string>

#include "base/process.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_tool;

const std::string kPostinstall = std::string(VELTRA_SOURCE_DIR) + "/tools/package/postinstall";
constexpr const char* kList = "/Library/LaunchAgents/com.veltra.agent.plist";

// The ps lines of the login window (root's), of two users switched between
// at the console, of the setup assistant's user and of other programs.
constexpr const char* kSessions =
    "    0 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
    "  501 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
    "  501 /System/Applications/Mail.app/Contents/MacOS/Mail\n"
    "  248 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
    "  503 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
    "  502 /System/Library/CoreServices/loginwindow.app/Contents/MacOS/loginwindow\n"
    "  504 /Users/eve/bin/not-a-loginwindow\n";

class PostinstallTest : public ::testing::Test {
 protected:
  PostinstallTest() : path_("PATH", tools_.path() + ":/usr/bin:/bin") {
    write_tool(tools_.path(), "id",
               "[ \"$1\" = -un ] || exit 1\n"
               "case \"$2\" in 248) echo _mbsetupuser ;; *) echo \"user$2\" ;; esac");
    // Records each call; the start for user 502 fails.
    write_tool(tools_.path(), "launchctl",
               "echo \"$*\" >> \"$0.calls\"\n"
               "[ \"$2\" != gui/502 ]");
  }

  void sessions(const std::string& lines) {
    test::write_file(tools_ / "sessions", lines);
    write_tool(tools_.path(), "ps",
               "[ \"$*\" = '-axo uid=,comm=' ] || exit 1\ncat \"${0%/*}/sessions\"");
  }
  std::string calls() const { return test::read_file(tools_ / "launchctl.calls").value_or(""); }

  TempDir tools_;
  ScopedEnv path_;
};

TEST_F(PostinstallTest, StartsTheAgentInEveryUsersSessionWhateverOneStartDoes) {
  sessions(kSessions);
  const ProcessOutput run = run_captured(kPostinstall, {"", "", "/", "/"});
  EXPECT_TRUE(run.succeeded) << run.out;
  const std::string start = "bootstrap gui/";
  EXPECT_EQ(calls(), start + "501 " + kList + "\n" + start + "502 " + kList + "\n" + start +
                         "503 " + kList + "\n");
}

TEST_F(PostinstallTest, StartsNothingWithNobodyLoggedInOrOnAnotherVolume) {
  const struct {
    const char* name;
    const char* sessions;
    const char* volume;
  } cases[] = {
      {"the login window alone", "    0 /System/Library/CoreServices/loginwindow\n", "/"},
      {"no loginwindow at all", "", "/"},
      {"installed on another volume", kSessions, "/Volumes/Other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions(c.sessions);
    const ProcessOutput run = run_captured(kPostinstall, {"", "", c.volume, c.volume});
    EXPECT_TRUE(run.succeeded) << run.out;
    EXPECT_EQ(calls(), "");
  }
}

}  // namespace
}  // namespace veltra
