#include "kit/agent_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/temp_dir.hpp"
#include "support/test_support.hpp"

namespace veltra::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages(const std::vector<LogLine>& entries) {
  std::vector<std::string> texts;
  for (const LogLine& entry : entries) texts.push_back(entry.level + ": " + entry.message);
  return texts;
}

TEST(AgentLog, SplitsWholeEntriesFromBrokenLines) {
  const std::string info = "[2024-05-06 07:08:09] [Info] ";
  const struct {
    const char* name;
    std::string text;
    std::string blank_after;
    std::vector<std::string> whole;  // "level: message" each
    std::vector<std::string> broken;
    std::string unended;
  } cases[] = {
      {"both levels, an empty message",
       info + "one\n[2024-05-06 07:08:09] [Error] \n",
       "",
       {"Info: one", "Error: "},
       {},
       ""},
      {"an unknown level, a short line, a control byte",
       "[2024-05-06 07:08:09] [Debug] x\n[2024-05-06] [Info] x\n" + info + "a\tb\n",
       "",
       {},
       {"[2024-05-06 07:08:09] [Debug] x", "[2024-05-06] [Info] x", info + "a\tb"},
       ""},
      {"a half-written last line",
       info + "one\n" + info + "tw",
       "",
       {"Info: one"},
       {},
       info + "tw"},
      {"the empty line after a value with its line feed",
       info + "device 14.5\n\n" + info + "next\n",
       "device",
       {"Info: device 14.5", "Info: next"},
       {},
       ""},
      {"an empty line anywhere else",
       info + "device 14.5\n\n\n" + info + "other\n\n",
       "device",
       {"Info: device 14.5", "Info: other"},
       {"", ""},
       ""},
      {"no allowance given", info + "device 14.5\n\n", "", {"Info: device 14.5"}, {""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogEntries entries = split_entries(c.text, c.blank_after);
    EXPECT_EQ(messages(entries.whole), c.whole);
    EXPECT_EQ(entries.broken, c.broken);
    EXPECT_EQ(entries.unended, c.unended);
  }
  const LogEntries split =
      split_entries(info + "[通信服务] 心跳发送成功\n" + info + "[通信服务] x\n");
  EXPECT_EQ(split.whole.at(0).timestamp, "2024-05-06 07:08:09");
  EXPECT_EQ(count_messages(split.whole, "[通信服务] "), 2u);
  EXPECT_EQ(count_messages(split.whole, "[通信服务] 心跳"), 1u);
  EXPECT_EQ(count_of("abababa", "aba"), 2u);
  EXPECT_EQ(lines_of("one\n\ntwo\nthr"), (std::vector<std::string>{"one", "", "two"}));
}

TEST(AgentLog, ReadsTheDayFilesOfAFolderInTheirOrderAndNothingElse) {
  const TempDir logs;
  EXPECT_EQ(log_text(logs / "missing"), "");
  EXPECT_EQ(log_text(logs.path(), "20240506"), "");
  write_file(logs / "log_20240507.txt", "seventh\n");
  write_file(logs / "log_19700101.txt", "epoch\n");
  write_file(logs / "log_20240506.txt", "sixth\n");
  write_file(logs / "filler", "not a log\n");
  write_file(logs / "log_20240508.txt.bak", "a copy\n");
  EXPECT_EQ(log_text(logs.path()), "epoch\nsixth\nseventh\n");
  EXPECT_EQ(log_text(logs.path(), "20240506"), "sixth\n");
}

TEST(AgentLog, WaitsForLinesUntilTheDeadline) {
  const TempDir logs;
  write_file(logs / "log_20240506.txt", "[a] first\n[b] second\n");
  EXPECT_TRUE(wait_for_lines(logs.path(), {"second", "[a] "}, 20s));
  EXPECT_FALSE(wait_for_lines(logs.path(), {"first", "third"}, 50ms));
  EXPECT_EQ(wait_for_log(
                logs.path(), [](const std::string& text) { return text.size() > 5; }, 20s),
            "[a] first\n[b] second\n");
  EXPECT_EQ(wait_for_log(
                logs.path(), [](const std::string& text) { return text.empty(); }, 50ms),
            std::nullopt);
}

}  // namespace
}  // namespace veltra::test
