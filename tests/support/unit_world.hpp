// The world a unit test of the agent's objects runs in: a home folder of its
// own, the stand-in tools (FakeTools, whose "date" prints 2024-05-06
// 07:08:09) alone on PATH, and, made on demand, the Config, Logger and
// Communicator over them. A test fixture: one per test, used by its thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "comm/communicator.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "machine/machine_info.hpp"
#include "support/test_support.hpp"

namespace veltra::test {

class UnitWorld : public ::testing::Test {
 protected:
  UnitWorld();

  /// The Config of this home, its base URL `server_url`.
  std::shared_ptr<Config> config(const std::string& server_url) const;
  /// A Logger over the home's log folder.
  std::shared_ptr<Logger> logger() const;
  /// A Communicator for `server_url` with `machine`, each request limited to 5 s.
  std::shared_ptr<Communicator> communicator(
      const std::string& server_url,
      std::shared_ptr<const MachineInfo> machine = std::make_shared<MachineInfo>()) const;

  /// Replaces the stand-in "date" with a script of `body`.
  void date_does(const std::string& body) const;
  /// Takes the stand-in "date" away.
  void remove_date() const;

  /// The lines of the log of 2024-05-06 written so far, without line feeds.
  std::vector<std::string> log_lines() const;
  /// The whole log of 2024-05-06, empty while there is none.
  std::string log_text() const;

  TempDir home_;
  TempDir tools_;

 private:
  ScopedEnv path_;
};

}  // namespace veltra::test
