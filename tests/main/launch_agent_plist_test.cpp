#include "main/launch_agent_plist.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltra {
namespace {

// The installer package's copy is the per-user one with one key more.
TEST(LaunchAgentPlist, SessionTypeAddsOnlyItsKey) {
  const std::string program = "/Library/Application Support/VeltraLite/veltra-agent";
  std::string expected = launch_agent_plist(program);
  ASSERT_EQ(expected.substr(expected.size() - 17), "</dict>\n</plist>\n");
  expected.insert(expected.size() - 17,
                  "  <key>LimitLoadToSessionType</key>\n  <string>Aqua</string>\n");
  EXPECT_EQ(launch_agent_plist(program, "Aqua"), expected);
  EXPECT_EQ(launch_agent_plist(program, ""), launch_agent_plist(program));
}

}  // namespace
}  // namespace veltra
