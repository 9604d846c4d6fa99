/*
 * Checks how a home folder turns into a Config: which paths are derived from it, how the home
 * folder itself is found, and when config.json may replace the default server URL. Most tests are
 * tables whose rows pass a home straight to Config::load_for_home, so they don't depend on HOME.
 * The tests of home_folder and Config::load set HOME through a ScopedEnv instead. Files must be in
 * place before the load, because the result is compared right after it.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_support.hpp"

namespace veltra {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::string user_database_home() {
  // getpwuid gives null when the user has no entry, and otherwise points to storage that a later
  // call may overwrite, so the folder is returned as a string of its own.
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr ? entry->pw_dir : "";
}

// A trailing slash on the home is dropped, so "/Users/example/" and "/Users/example" give equal
// paths. Without a home, the app folder is "./VeltraLite", with no "Library/Application Support"
// in between, while the plist keeps its Library folder below ".".
TEST(ConfigLoad, DerivesEveryPathFromTheHomeFolder) {
  const struct {
    std::optional<std::string> home;
    std::string app_dir;
    std::string plist_path;
  } cases[] = {
      {"/Users/example", "/Users/example/Library/Application Support/VeltraLite",
       "/Users/example/Library/LaunchAgents/com.veltra.agent.plist"},
      {"/Users/example/", "/Users/example/Library/Application Support/VeltraLite",
       "/Users/example/Library/LaunchAgents/com.veltra.agent.plist"},
      {"relative/home", "relative/home/Library/Application Support/VeltraLite",
       "relative/home/Library/LaunchAgents/com.veltra.agent.plist"},
      {std::nullopt, "./VeltraLite", "./Library/LaunchAgents/com.veltra.agent.plist"},
  };
  for (const auto& c : cases) {
    const Config config = Config::load_for_home(c.home);
    EXPECT_EQ(config.app_dir, c.app_dir);
    EXPECT_EQ(config.log_dir, c.app_dir + "/Logs");
    EXPECT_EQ(config.lock_path, c.app_dir + "/agent.lock");
    EXPECT_EQ(config.plist_path, c.plist_path);
    // The homes here are fixed paths, not temporary folders, so this holds only while none of them
    // has a config.json that sets another URL.
    EXPECT_EQ(config.server_url, "http://localhost:8000");
  }
}

// An empty HOME counts as unset. A trailing slash survives here; it goes only when the paths are
// derived.
TEST(HomeFolder, HomeVariableFirstThenTheUserDatabase) {
  const struct {
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {"/tmp/someone", "/tmp/someone"},
      {"/tmp/trailing/", "/tmp/trailing/"},
      {"", user_database_home()},
      {std::nullopt, user_database_home()},
  };
  for (const auto& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(home_folder().value_or("<none>"), c.expected) << c.home.value_or("<unset>");
  }
}

// The whole file must be valid JSON: an error anywhere, even after a good server_url, gives the
// default. A value of another type is not converted, so 8000 gives the default too, but an empty
// string is a valid value and is kept.
TEST(ConfigLoad, ReadsServerUrlFromConfigJson) {
  const std::string kDefault = "http://localhost:8000";
  const struct {
    const char* name;
    std::string content;
    std::string expected;
  } cases[] = {
      {"only member", R"({"server_url":"https://mdm.example.com"})", "https://mdm.example.com"},
      {"kept verbatim", R"({"server_url":"  http://h:1/ "})", "  http://h:1/ "},
      {"escapes decoded", R"({"server_url":"http:\/\/h\u00e9"})", "http://h\xC3\xA9"},
      {"empty string", R"({"server_url":""})", ""},
      {"other keys ignored", "{\"a\":[1,{}],\"server_url\":\"u\",\"z\":null}\n\n", "u"},
      {"duplicate: last wins", R"({"server_url":"first","server_url":"second"})", "second"},
      {"number", R"({"server_url":8000})", kDefault},
      {"null", R"({"server_url":null})", kDefault},
      {"true", R"({"server_url":true})", kDefault},
      {"object", R"({"server_url":{"u":"x"}})", kDefault},
      {"array top level", R"(["server_url","x"])", kDefault},
      {"string top level", R"("server_url")", kDefault},
      {"missing key", R"({"url":"x"})", kDefault},
      {"trailing text", R"({"server_url":"x"} x)", kDefault},
      {"trailing comma", R"({"server_url":"x",})", kDefault},
      {"comment", "{\"server_url\":\"x\"} // c", kDefault},
      {"byte-order mark", "\xEF\xBB\xBF{\"server_url\":\"x\"}", kDefault},
      {"invalid UTF-8 elsewhere", "{\"server_url\":\"x\",\"o\":\"\xFF\"}", kDefault},
      {"empty file", "", kDefault},
  };
  for (const auto& c : cases) {
    // A new home for each row keeps one row's config.json from reaching the next.
    TempDir home;
    test::write_file(home / "Library/Application Support/VeltraLite/config.json", c.content);
    EXPECT_EQ(Config::load_for_home(home.path()).server_url, c.expected) << c.name;
  }
}

TEST(ConfigLoad, UnreadableConfigGivesTheDefault) {
  TempDir home;
  // A folder where the file should be.
  test::write_file(home / "Library/Application Support/VeltraLite/config.json/inner", "");
  EXPECT_EQ(Config::load_for_home(home.path()).server_url, default_server_url());
}

TEST(ConfigLoad, OnlyAPlainFileOfAtMostOneMebibyteIsRead) {
  const std::string url = R"({"server_url":"u"})";
  // Trailing spaces keep the JSON valid, so size alone decides the outcome: the 18 bytes of `url`
  // plus 1048558 spaces make exactly 1 MiB. `size` must not be below url.size(), or the unsigned
  // subtraction wraps.
  const auto padded_to = [&](size_t size) { return url + std::string(size - url.size(), ' '); };
  const struct {
    const char* name;
    std::function<void(const std::string& config, const TempDir& home)> make;
    std::string expected;
  } cases[] = {
      {"FIFO without a writer", [](auto& config, auto&) { ::mkfifo(config.c_str(), 0600); },
       default_server_url()},
      {"link to /dev/zero", [](auto& config, auto&) { fs::create_symlink("/dev/zero", config); },
       default_server_url()},
      {"link to /dev/null", [](auto& config, auto&) { fs::create_symlink("/dev/null", config); },
       default_server_url()},
      {"exactly 1 MiB", [&](auto& config, auto&) { test::write_file(config, padded_to(1 << 20)); },
       "u"},
      {"1 MiB and a byte",
       [&](auto& config, auto&) { test::write_file(config, padded_to((1 << 20) + 1)); },
       default_server_url()},
      {"link to a plain file",
       [&](auto& config, auto& home) {
         // The target lies outside the app folder, which shows that a link is followed and judged
         // by what it points to.
         test::write_file(home / "real.json", url);
         fs::create_symlink(home / "real.json", config);
       },
       "u"},
      {"dangling link",
       [](auto& config, auto& home) { fs::create_symlink(home / "missing.json", config); },
       default_server_url()},
  };
  for (const auto& c : cases) {
    TempDir home;
    const std::string app_dir = home / "Library/Application Support/VeltraLite";
    // Neither mkfifo nor create_symlink makes missing parent folders.
    fs::create_directories(app_dir);
    c.make(app_dir + "/config.json", home);
    EXPECT_EQ(Config::load_for_home(home.path()).server_url, c.expected) << c.name;
  }
}

TEST(ConfigLoad, LoadUsesTheHomeVariable) {
  TempDir home;
  test::write_file(home / "Library/Application Support/VeltraLite/config.json",
                   R"({"server_url":"http://127.0.0.1:9"})");
  // Declared after `home`, so HOME is restored before the temporary folder goes away.
  ScopedEnv env("HOME", home.path());
  const Config config = Config::load();
  EXPECT_EQ(config.server_url, "http://127.0.0.1:9");
  EXPECT_EQ(config.app_dir, home.path() + "/Library/Application Support/VeltraLite");
  EXPECT_FALSE(test::exists(home / "Library/LaunchAgents"));  // loading creates nothing
}

}  // namespace
}  // namespace veltra
