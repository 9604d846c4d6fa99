/*
 * Polls a log folder by reading it whole again: the wait takes a fresh copy of the text about
 * every 20 ms and searches it for each wanted piece, keeping nothing between rounds.
 */
#include "agent_log.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace veltra::bench {

std::string log_text(const std::string& log_dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, error)) {
    std::ifstream file(entry.path());
    text.append(std::istreambuf_iterator<char>(file), {});
  }
  return text;
}

// The clock is checked before each read, so a zero deadline fails without looking at the log.
// Matching is by substring, so a line's fixed part is enough.
bool wait_for_lines(const std::string& log_dir, std::initializer_list<const char*> lines,
                    std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = log_text(log_dir);
    if (std::all_of(lines.begin(), lines.end(),
                    [&](const char* line) { return text.find(line) != std::string::npos; })) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "veltra-bench: the agent did not log what the benchmark waits for\n");
  return false;
}

}  // namespace veltra::bench
