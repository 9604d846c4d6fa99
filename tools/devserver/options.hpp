// The command line of veltra-devserver: where it listens and how it answers.
// Parsing is a pure function of the arguments; safe from any thread. A bad
// argument gives an error text instead of a value, and nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace veltra::devserver {

struct Options {
  std::string host = "127.0.0.1";
  /// 0 lets the system pick a free port; the server prints the one it got.
  int port = 8000;
  /// Every Nth heartbeat gets a task; 0 hands out none.
  std::int64_t task_every = 2;
  std::string task_type = "probe";
  /// The "code" of the policy reply; the agent counts only 200 as success.
  std::int64_t policy_code = 200;
  /// Whether the update check announces a newer client.
  bool has_update = false;
  /// --help was given: print the usage and do nothing else.
  bool help = false;
};

/// Reads the arguments after the program name. Every option that takes a
/// value accepts it as the next argument or after "=" (--port=8001). An
/// unknown option, a missing value or a number out of range is an error.
Result<Options> parse_options(const std::vector<std::string>& args);

/// The usage text, ending in a line feed.
std::string usage();

}  // namespace veltra::devserver
