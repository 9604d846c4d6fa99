#include "support/unit_world.hpp"

#include <unistd.h>

#include "kit/agent_log.hpp"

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
  return test::log_text(Config::load_for_home(home_.path()).log_dir, "20240506");
}

std::vector<std::string> UnitWorld::log_lines() const {
  return lines_of(log_text());
}

}  // namespace veltra::test
