/*
 * Cuts log text into lines and each line into fixed columns, so a test can work with entries
 * instead of raw text. whole_entries() walks the text and hands its lines to parse_line(); a bad
 * line is reported with ADD_FAILURE(), which lets the walk go on to the rest. count_messages()
 * then works on the entries returned.
 */
#include "support/log_lines.hpp"

#include <gtest/gtest.h>

#include "support/agent_texts.hpp"

namespace veltra::test {

namespace {

bool has_control_byte(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and pass for
    // control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<LogLine> parse_line(std::string_view line) {
  // Column 0 is the bracket, 1 to 19 the timestamp, 20 to 22 the separator, and the level starts
  // at 23.
  if (line.size() < 24 || line[0] != '[' || line.substr(20, 3) != "] [") return std::nullopt;
  if (has_control_byte(line)) return std::nullopt;
  LogLine entry{std::string(line.substr(1, 19)), {}, {}};
  for (const char* level : {"Info", "Error"}) {
    const std::string head = std::string(level) + "] ";
    if (line.substr(23, head.size()) == head) {
      entry.level = level;
      entry.message = std::string(line.substr(23 + head.size()));
      return entry;
    }
  }
  return std::nullopt;
}

std::vector<LogLine> whole_entries(std::string_view text) {
  std::vector<LogLine> entries;
  bool after_device_line = false;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    if (feed == std::string_view::npos) {
      ADD_FAILURE() << "log ends inside a line: " << text.substr(0, 300);
      break;
    }
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    // The flag lets one empty line through; a second in a row is reported.
    if (line.empty() && after_device_line) {
      after_device_line = false;
      continue;
    }
    std::optional<LogLine> entry = parse_line(line);
    if (!entry) {
      ADD_FAILURE() << "not a whole log line: " << line.substr(0, 300);
      continue;
    }
    after_device_line = entry->message.starts_with(kDeviceLine);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

size_t count_messages(const std::vector<LogLine>& entries, std::string_view prefix) {
  size_t count = 0;
  for (const LogLine& entry : entries) {
    if (entry.message.starts_with(prefix)) ++count;
  }
  return count;
}

}  // namespace veltra::test
