#include "kit/agent_log.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "kit/serve.hpp"

namespace veltra::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

bool has_control_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

/// The entry on one line, or nothing when the line is not a whole entry.
std::optional<LogLine> parse_line(std::string_view line) {
  if (line.size() < 24 || line[0] != '[' || line.substr(20, 3) != "] [") return std::nullopt;
  if (has_control_byte(line)) return std::nullopt;
  for (const std::string_view level : {"Info", "Error"}) {
    const std::string_view rest = line.substr(23);
    if (rest.starts_with(level) && rest.substr(level.size()).starts_with("] ")) {
      return LogLine{std::string(line.substr(1, 19)), std::string(level),
                     std::string(rest.substr(level.size() + 2))};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string log_text(const std::string& log_dir, std::string_view day) {
  return file_text(log_dir + "/log_" + std::string(day) + ".txt");
}

std::string log_text(const std::string& log_dir) {
  std::vector<std::filesystem::path> days;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("log_") && name.ends_with(".txt")) days.push_back(entry.path());
  }
  std::sort(days.begin(), days.end());
  std::string text;
  for (const auto& day : days) text += file_text(day);
  return text;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t feed; (feed = text.find('\n')) != std::string_view::npos;) {
    lines.emplace_back(text.substr(0, feed));
    text.remove_prefix(feed + 1);
  }
  return lines;
}

LogEntries split_entries(std::string_view text, std::string_view blank_after) {
  LogEntries entries;
  bool blank_allowed = false;
  for (std::size_t feed; (feed = text.find('\n')) != std::string_view::npos;) {
    const std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed + 1);
    if (line.empty() && std::exchange(blank_allowed, false)) continue;
    std::optional<LogLine> entry = parse_line(line);
    if (!entry) {
      entries.broken.emplace_back(line);
      continue;
    }
    blank_allowed = !blank_after.empty() && entry->message.starts_with(blank_after);
    entries.whole.push_back(std::move(*entry));
  }
  entries.unended = std::string(text);
  return entries;
}

std::size_t count_messages(const std::vector<LogLine>& entries, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(),
                    [prefix](const LogLine& entry) { return entry.message.starts_with(prefix); }));
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string_view::npos;
       at += part.size()) {
    ++count;
  }
  return count;
}

std::optional<std::string> wait_for_log(const std::string& log_dir,
                                        const std::function<bool(const std::string&)>& holds,
                                        std::chrono::milliseconds deadline) {
  std::string text;
  if (!wait_until([&] { return holds(text = log_text(log_dir)); }, deadline)) return std::nullopt;
  return text;
}

bool wait_for_lines(const std::string& log_dir, const std::vector<std::string>& parts,
                    std::chrono::milliseconds deadline) {
  const auto all_there = [&parts](const std::string& text) {
    return std::all_of(parts.begin(), parts.end(), [&text](const std::string& part) {
      return text.find(part) != std::string::npos;
    });
  };
  return wait_for_log(log_dir, all_there, deadline).has_value();
}

}  // namespace veltra::test
