#include "support/agent_test.hpp"

#include <signal.h>

#include "support/agent_texts.hpp"

namespace veltra::test {

using namespace std::chrono_literals;

AgentHome::AgentHome() {
  FakeTools::install(tools_.path());
}

std::string AgentHome::app_dir() const {
  return home_ / "Library/Application Support/VeltraLite";
}

std::string AgentHome::log_dir() const {
  return app_dir() + "/Logs";
}

void AgentHome::point_at(const std::string& url) const {
  // `url` goes into the JSON unescaped, so it must hold no quotes or backslashes.
  write_file(app_dir() + "/config.json", R"({"server_url":")" + url + R"("})");
}

std::string AgentHome::log(const std::string& date) const {
  return log_text(log_dir(), date);
}

bool AgentHome::log_has(const std::string& text) const {
  return log().find(text) != std::string::npos;
}

size_t AgentHome::log_count(const std::string& text) const {
  return count_of(log(), text);
}

std::map<std::string, std::string> AgentHome::environment(std::optional<long> sleep_divisor) const {
  return agent_environment(home_.path(), tools_.path(), sleep_divisor);
}

AgentProcess& AgentHome::start(std::optional<long> sleep_divisor) {
  return start({}, environment(sleep_divisor));
}

AgentProcess& AgentHome::start(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               const std::string& program) {
  // Held by pointer, so references returned earlier stay valid when the vector grows.
  agents_.push_back(std::make_unique<AgentProcess>(args, env, program));
  return *agents_.back();
}

void AgentHome::end_agents() {
  agents_.clear();
}

std::vector<LogLine> whole_entries(std::string_view text) {
  LogEntries entries = split_entries(text, kDeviceLine);
  for (const std::string& line : entries.broken) {
    ADD_FAILURE() << "not a whole log line: " << line.substr(0, 300);
  }
  if (!entries.unended.empty()) {
    ADD_FAILURE() << "log ends inside a line: " << entries.unended.substr(0, 300);
  }
  return std::move(entries.whole);
}

void AgentTest::stop(AgentProcess& agent, const std::string& date) const {
  EXPECT_EQ(agent.wait(0ms), std::nullopt) << "the agent ended by itself";
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(60s), 0);
  // Read only after the exit, when the last line must be written.
  EXPECT_NE(log(date).find(std::string("[Info] ") + kAgentEnded + "\n"), std::string::npos)
      << log(date);
  EXPECT_EQ(agent.out(), "");
  EXPECT_EQ(agent.err(), "");
}

}  // namespace veltra::test
