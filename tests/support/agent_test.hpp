// The world of one end-to-end test around the resident agent: a private
// HOME with its config.json and its log, a tools folder with the stand-ins
// alone on PATH, and the agents started in it.
//
// Every agent started here is ended when the object goes (SIGKILL if it
// still runs), however the test ended: a failed assertion, an exception, a
// skip. Where the system allows it (Linux), each agent also dies with the
// thread that started it, so not even a test program that is killed leaves
// one running (see AgentProcess).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/agent_log.hpp"
#include "support/test_support.hpp"

namespace veltra::test {

/// A private HOME, stand-in tools (FakeTools) and the agents started there.
/// One object per test thread.
class AgentHome {
 public:
  /// How each log line starts under the stand-in date (FakeTools::kTimestamp).
  static constexpr const char* kStamp = "[2024-05-06 07:08:09] ";

  AgentHome();
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const TempDir& home() const { return home_; }
  /// The tools folder, alone on the agent's PATH.
  const TempDir& tools() const { return tools_; }
  std::string app_dir() const;
  std::string log_dir() const;

  /// Writes a config.json that points the agent at `url`.
  void point_at(const std::string& url) const;

  /// The log file of `date` (as "YYYYMMDD"), empty while there is none.
  std::string log(const std::string& date = "20240506") const;
  /// Whether `text` stands in the log of 2024-05-06.
  bool log_has(const std::string& text) const;
  /// How often `text` stands in the log of 2024-05-06, without overlap.
  size_t log_count(const std::string& text) const;

  /// The agent's environment here (agent_environment): this HOME, these
  /// tools alone on PATH, and with `sleep_divisor` the fast clock.
  std::map<std::string, std::string> environment(
      std::optional<long> sleep_divisor = std::nullopt) const;

  /// Starts the agent in run mode with environment(`sleep_divisor`); a mode
  /// that ends by itself runs through run_agent(args, environment()).
  AgentProcess& start(std::optional<long> sleep_divisor = std::nullopt);
  /// Starts `program` (the agent, or a launcher that becomes it) with
  /// `args` and exactly `env`.
  AgentProcess& start(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const std::string& program = agent_path());

  /// Ends every agent started here that still runs (SIGKILL), as the
  /// destructor does, and forgets them; for a test that must clean up
  /// after them. References to them are no longer valid.
  void end_agents();

 private:
  TempDir home_;
  TempDir tools_;
  std::vector<std::unique_ptr<AgentProcess>> agents_;  // ended with the object
};

/// Every entry of the agent's log `text` (kit/agent_log.hpp). A line that
/// is not a whole entry is a test failure, except the empty line that the
/// untrimmed version output of "sw_vers" puts after the device line; so is
/// text after the last line feed.
std::vector<LogLine> whole_entries(std::string_view text);

/// The fixture of the end-to-end tests: an AgentHome of its own per test.
class AgentTest : public ::testing::Test, public AgentHome {
 protected:
  /// Ends `agent` as launchd would and checks that it leaves as it should:
  /// it was still running, exits 0 on SIGTERM, writes its last line to the
  /// log of `date` and nothing to its standard output or error.
  void stop(AgentProcess& agent, const std::string& date = "20240506") const;
};

}  // namespace veltra::test
