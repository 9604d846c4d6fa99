// Test kit (see temp_dir.hpp): the one reader of the agent's log for the
// tests and the benchmarks. The log is a folder of day files
// "log_YYYYMMDD.txt", each a run of lines "[YYYY-MM-DD HH:MM:SS] [Info|Error]
// message". A reader may come while the agent appends a line, and then sees
// that line without its line feed. Files are read whole each time: they
// stay small over a test or a benchmark.
//
// Thread safety: every function may run on several threads at once, also
// while the agent writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltra::test {

/// One entry of the log: "[timestamp] [level] message".
struct LogLine {
  std::string timestamp;
  std::string level;
  std::string message;
};

/// What the text of a log splits into.
struct LogEntries {
  std::vector<LogLine> whole;       // every whole entry, in order
  std::vector<std::string> broken;  // every line that is not one, without its line feed
  std::string unended;              // what follows the last line feed; empty when nothing
};

/// The text of the day file of `day` ("YYYYMMDD") in `log_dir`; empty while
/// there is none.
std::string log_text(const std::string& log_dir, std::string_view day);

/// The text of every day file in `log_dir`, the earliest day first; empty
/// while there is none. Other files in the folder are left out.
std::string log_text(const std::string& log_dir);

/// The lines of `text` that end in a line feed, without it.
std::vector<std::string> lines_of(std::string_view text);

/// `text` split into entries. A line is a whole entry when it has a
/// timestamp of the "date" form, a known level and no control byte. An empty
/// line right after an entry whose message starts with `blank_after` (when
/// that is not empty) belongs to that entry and is left out: the agent
/// writes some values as the tools gave them, a line feed at their end
/// included.
LogEntries split_entries(std::string_view text, std::string_view blank_after = {});

/// How many of `entries` have a message that starts with `prefix`.
std::size_t count_messages(const std::vector<LogLine>& entries, std::string_view prefix);

/// How often `part` (not empty) stands in `text`, without overlap.
std::size_t count_of(std::string_view text, std::string_view part);

/// Reads log_text(`log_dir`) until `holds` says yes of it or `deadline` has
/// passed. The text that held, or nothing when none did in time.
std::optional<std::string> wait_for_log(const std::string& log_dir,
                                        const std::function<bool(const std::string&)>& holds,
                                        std::chrono::milliseconds deadline);

/// Waits until every one of `parts` stands in the log of `log_dir`; false
/// when `deadline` passed first.
bool wait_for_lines(const std::string& log_dir, const std::vector<std::string>& parts,
                    std::chrono::milliseconds deadline);

}  // namespace veltra::test
