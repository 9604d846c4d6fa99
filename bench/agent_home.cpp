#include "agent_home.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "kit/agent_log.hpp"

namespace veltra::bench {

AgentHome::AgentHome(const std::string& base_url) {
  const std::string app_dir = home_.path() + "/Library/Application Support/VeltraLite";
  log_dir_ = app_dir + "/Logs";
  std::filesystem::create_directories(log_dir_);
  std::ofstream(app_dir + "/config.json") << R"({"server_url": ")" << base_url << "\"}\n";
}

bool AgentHome::start(const std::vector<std::string>& argv, std::vector<std::string> changes) {
  changes.push_back("HOME=" + home_.path());
  child_ = test::Child::start(argv, test::environment_with(changes));
  return child_.has_value();
}

bool AgentHome::wait_for_lines(const std::vector<std::string>& lines,
                               std::chrono::milliseconds deadline) const {
  if (test::wait_for_lines(log_dir_, lines, deadline)) return true;
  std::fprintf(stderr, "veltra-bench: the agent did not log what the benchmark waits for\n");
  return false;
}

}  // namespace veltra::bench
