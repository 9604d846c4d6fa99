#include "logging/logger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "logging/local_time.hpp"
#include "support/agent_texts.hpp"
#include "support/platform.hpp"
#include "support/test_support.hpp"
#include "support/unit_world.hpp"

namespace veltra {
namespace {

using test::TempDir;
using test::write_tool;

// A logger over a private folder, in a world whose stand-in "date" a test
// may change.
class LoggerTest : public test::UnitWorld {
 protected:
  LoggerTest() { ::symlink("/bin/rm", (tools_ / "rm").c_str()); }
  void date_prints(const std::string& text) { date_does("printf '" + text + "'"); }
  std::string file(const std::string& name) const {
    return test::read_file(logs_ / name).value_or("<missing>");
  }

  TempDir logs_;
};

TEST_F(LoggerTest, FileIsNamedAfterTheFirstLineAndKeptForLaterDates) {
  date_prints("2024-05-06 07:08:09\\n");
  Logger logger(logs_ / "nested/Logs");
  EXPECT_TRUE(test::exists(logs_ / "nested/Logs"));  // created before any line
  logger.log(LogLevel::kInfo, test::kHeartbeatSent);
  date_prints("2024-05-07 00:00:05\\n");
  logger.log(LogLevel::kError, "");
  logger.log(LogLevel::kInfo, "two\nlines");
  EXPECT_EQ(file("nested/Logs/log_20240506.txt"),
            "[2024-05-06 07:08:09] [Info] " + std::string(test::kHeartbeatSent) +
                "\n[2024-05-07 00:00:05] [Error] \n[2024-05-07 00:00:05] [Info] two\nlines\n");
  EXPECT_FALSE(test::exists(logs_ / "nested/Logs/log_20240507.txt"));
}

TEST_F(LoggerTest, NothingIsWrittenAfterTheLastLine) {
  date_prints("2024-05-06 07:08:09\\n");
  Logger logger(logs_.path());
  logger.log(LogLevel::kInfo, "before");
  logger.log_last(LogLevel::kInfo, test::kAgentEnded);
  logger.log(LogLevel::kInfo, "after");
  std::thread([&] { logger.log(LogLevel::kError, "from another thread"); }).join();
  logger.log_last(LogLevel::kInfo, "again");
  EXPECT_EQ(file("log_20240506.txt"),
            "[2024-05-06 07:08:09] [Info] before\n[2024-05-06 07:08:09] [Info] " +
                std::string(test::kAgentEnded) + "\n");
}

TEST_F(LoggerTest, DateFallbacks) {
  const struct {
    const char* name;
    std::string date_script;  // empty: no date program at all
    std::string file_name;
    std::string line;
  } cases[] = {
      {"missing", "", "log_19700101.txt", "[1970-01-01 00:00:00] [Info] m\n"},
      {"failing", "echo 2024-05-06 07:08:09; exit 1", "log_19700101.txt",
       "[1970-01-01 00:00:00] [Info] m\n"},
      {"prints nothing", "exit 0", "log_.txt", "[] [Info] m\n"},
      {"no space in output", "echo '  2024-05-06T07:08 '", "log_20240506T07:08.txt",
       "[2024-05-06T07:08] [Info] m\n"},
  };
  for (const auto& c : cases) {
    TempDir logs;
    remove_date();
    if (!c.date_script.empty()) date_does(c.date_script);
    Logger logger(logs.path());
    logger.log(LogLevel::kInfo, "m");
    EXPECT_EQ(test::read_file(logs / c.file_name).value_or("<missing>"), c.line) << c.name;
  }
}

TEST_F(LoggerTest, TheDateArgumentIsExactlyTheFormat) {
  date_does("printf '%s|%s' \"$#\" \"$1\"");
  EXPECT_EQ(local_time_text(), "1|+%Y-%m-%d %H:%M:%S");
}

TEST_F(LoggerTest, AppendsToAnExistingFile) {
  date_prints("2024-05-06 07:08:09\\n");
  test::write_file(logs_ / "log_20240506.txt", "earlier run\n");
  Logger(logs_.path()).log(LogLevel::kInfo, "again");
  EXPECT_EQ(file("log_20240506.txt"), "earlier run\n[2024-05-06 07:08:09] [Info] again\n");
}

TEST_F(LoggerTest, UnusableFolderLosesLinesQuietlyAndRetriesLater) {
  date_prints("2024-05-06 07:08:09\\n");
  test::write_file(logs_ / "Logs", "a file where the folder should be");
  Logger logger(logs_ / "Logs");
  logger.log(LogLevel::kInfo, "lost");
  EXPECT_EQ(file("Logs"), "a file where the folder should be");

  // Once the folder can be made, the next line opens the file.
  ::unlink((logs_ / "Logs").c_str());
  ::mkdir((logs_ / "Logs").c_str(), 0777);
  logger.log(LogLevel::kInfo, "kept");
  EXPECT_EQ(file("Logs/log_20240506.txt"), "[2024-05-06 07:08:09] [Info] kept\n");
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  date_prints("2024-05-06 07:08:09\\n");
  Logger logger(logs_.path());
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  // Long lines make a torn write visible.
  const std::string padding(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.log(LogLevel::kInfo,
                   "thread " + std::to_string(t) + " line " + std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string content = file("log_20240506.txt");
  const std::regex whole("\\[2024-05-06 07:08:09\\] \\[Info\\] thread [0-3] line [0-9]+ x{3000}");
  int lines = 0;
  for (size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
       start = end + 1) {
    EXPECT_TRUE(std::regex_match(content.substr(start, end - start), whole)) << "line " << lines;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST_F(LoggerTest, LogFileIsCloseOnExec) {
  VELTRA_SKIP_WITHOUT(kProc);
  date_prints("2024-05-06 07:08:09\\n");
  Logger logger(logs_.path());
  logger.log(LogLevel::kInfo, "opened");
  // A child started afterwards must not hold the log file open.
  write_tool(tools_.path(), "fds", "ls -l /proc/$$/fd");
  ::symlink("/bin/ls", (tools_ / "ls").c_str());
  const std::string listing =
      test::run_to_end({tools_ / "fds"}, {"PATH=" + tools_.path()}).value_or(test::Ran{}).out;
  EXPECT_EQ(listing.find("log_20240506.txt"), std::string::npos) << listing;
}

}  // namespace
}  // namespace veltra
