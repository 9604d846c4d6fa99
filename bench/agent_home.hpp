// A HOME of its own for the resident program that a benchmark runs: the
// shipped agent, whose config.json there points it at the benchmark's
// server, or the floor (floor_main.cpp), which writes its log where the
// agent would. The program is started and ended through the test kit
// (kit/child.hpp) and its log read through the kit's reader
// (kit/agent_log.hpp).
//
// Thread safety: one object per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/child.hpp"
#include "kit/temp_dir.hpp"

namespace veltra::bench {

class AgentHome {
 public:
  /// A new HOME with a config.json that points at `base_url` and an empty
  /// log folder. Throws std::runtime_error when the folder cannot be made.
  explicit AgentHome(const std::string& base_url);

  const std::string& log_dir() const { return log_dir_; }

  /// Starts `argv` with this HOME and `changes` ("NAME=value") over this
  /// process's environment; false when it cannot start. Once per object.
  bool start(const std::vector<std::string>& argv, std::vector<std::string> changes = {});
  /// The started program; only after start() gave true. It is killed
  /// (SIGKILL) with the object if it still runs.
  test::Child& child() { return *child_; }
  const test::Child& child() const { return *child_; }

  /// Waits until every one of `lines` stands in the log; false, with the
  /// reason on standard error, when `deadline` passed first.
  bool wait_for_lines(const std::vector<std::string>& lines,
                      std::chrono::milliseconds deadline) const;

 private:
  test::TempDir home_;
  std::string log_dir_;
  std::optional<test::Child> child_;  // declared last: ended before the folder goes
};

}  // namespace veltra::bench
