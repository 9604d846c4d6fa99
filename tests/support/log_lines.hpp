// Reading the resident agent's log in a test: each line split into its
// entry, and a line that is not a whole entry reported as a test failure.
#pragma once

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

/// The entry on one line of the log, or nothing when the line is not whole:
/// a timestamp of the "date" form, a known level, and no control byte.
std::optional<LogLine> parse_line(std::string_view line);

/// Every entry of `text`. A line that is not a whole entry is a test failure,
/// except the empty line that the untrimmed version output of "sw_vers" puts
/// after the device line; so is text after the last line feed.
std::vector<LogLine> whole_entries(std::string_view text);

/// How many of `entries` have a message that starts with `prefix`.
size_t count_messages(const std::vector<LogLine>& entries, std::string_view prefix);

}  // namespace veltra::test
