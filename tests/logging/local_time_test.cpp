#include "logging/local_time.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_tool;

// The local time text comes from the "date" on PATH, whatever it prints.
TEST(LocalTime, IsWhatDatePrintsTrimmedOrTheEpoch) {
  const struct {
    const char* name;
    std::string script;  // empty: no date program at all
    std::string text;
  } cases[] = {
      {"the usual form", "printf '2024-05-06 07:08:09\\n'", "2024-05-06 07:08:09"},
      {"blanks around it", "printf ' \\t2024-05-06 07:08:09 \\r\\n'", "2024-05-06 07:08:09"},
      {"kept as printed", "printf 'Mon 6 May'", "Mon 6 May"},
      {"ill-formed UTF-8", "printf '2024\\377'", "2024\xEF\xBF\xBD"},
      {"succeeds and prints nothing", "exit 0", ""},
      {"fails", "echo 2024-05-06 07:08:09; exit 1", "1970-01-01 00:00:00"},
      {"killed by a signal", "kill -9 $$", "1970-01-01 00:00:00"},
      {"missing", "", "1970-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    TempDir tools;
    for (const char* program : {"sh", "printf", "echo", "kill"}) {
      const std::string system = std::string("/bin/") + program;
      if (::access(system.c_str(), X_OK) == 0) ::symlink(system.c_str(), (tools / program).c_str());
    }
    if (!c.script.empty()) write_tool(tools.path(), "date", c.script);
    const ScopedEnv path("PATH", tools.path());
    EXPECT_EQ(local_time_text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace veltra
