#include "support/unit_world.hpp"

#include <unistd.h>

namespace veltra::test {

UnitWorld::UnitWorld() : path_("PATH", tools_.path()) {
  FakeTools::install(tools_.path());
}

std::shared_ptr<Config> UnitWorld::config(const std::string& server_url) const {
  auto config = std::make_shared<Config>(Config::load_for_home(home_.path()));
  config->server_url = server_url;
  return config;
}

std::shared_ptr<Logger> UnitWorld::logger() const {
  return std::make_shared<Logger>(Config::load_for_home(home_.path()).log_dir);
}

std::shared_ptr<Communicator> UnitWorld::communicator(
    const std::string& server_url, std::shared_ptr<const MachineInfo> machine) const {
  return std::make_shared<Communicator>(config(server_url), logger(), std::move(machine),
                                        std::chrono::seconds(5));
}

void UnitWorld::date_does(const std::string& body) const {
  write_tool(tools_.path(), "date", body);
}

void UnitWorld::remove_date() const {
  ::unlink((tools_ / "date").c_str());
}

std::string UnitWorld::log_text() const {
  return read_file(Config::load_for_home(home_.path()).log_dir + "/log_20240506.txt").value_or("");
}

std::vector<std::string> UnitWorld::log_lines() const {
  std::vector<std::string> lines;
  const std::string content = log_text();
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

}  // namespace veltra::test
