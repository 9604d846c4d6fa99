/*
 * Checks which mode a command line selects: install beats uninstall, which beats info, wherever
 * the arguments stand, and anything else means run.
 */
#include <gtest/gtest.h>

#include "main/modes.hpp"

namespace veltra {
namespace {

TEST(ChooseMode, FixedPrecedenceOfWholeArguments) {
  using Args = std::vector<std::string>;
  // Arguments must match in full, with case and length. "--info\0x" is 8 bytes long, so a
  // comparison that stopped at the zero byte would wrongly choose info.
  const struct {
    Args args;
    Mode expected;
  } cases[] = {
      {{}, Mode::run},
      {{"veltra-agent"}, Mode::run},
      {{"veltra-agent", "--info"}, Mode::info},
      {{"veltra-agent", "x", "--info", "y"}, Mode::info},
      {{"veltra-agent", "--info", "--install"}, Mode::install},
      {{"veltra-agent", "--uninstall", "--install"}, Mode::install},
      {{"veltra-agent", "--info", "--uninstall"}, Mode::uninstall},
      {{"--info"}, Mode::info},  // the program name's place counts too
      {{"veltra-agent", "--install=yes", "--INFO", "-i", "install", "--info "}, Mode::run},
      {{"veltra-agent", "\xFF\xFE", "--info"}, Mode::info},
      {{"veltra-agent", std::string("--info\0x", 8)}, Mode::run},
  };
  for (const auto& c : cases) {
    // The brackets make a trailing space, as in "--info ", visible in a failure message.
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    EXPECT_EQ(choose_mode(c.args), c.expected) << shown;
  }
}

}  // namespace
}  // namespace veltra
