/*
 * Turns the argument list into one mode and runs it; choosing keeps no state, so main can ask
 * again after the run and get the same answer.
 */
#include <algorithm>

#include "main/modes.hpp"

namespace veltra {

Mode choose_mode(const std::vector<std::string>& args) {
  const auto given = [&](const char* option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  if (given("--install")) return Mode::install;
  if (given("--uninstall")) return Mode::uninstall;
  if (given("--info")) return Mode::info;
  return Mode::run;
}

int dispatch(const std::vector<std::string>& args) {
  switch (choose_mode(args)) {
    case Mode::install:
      return install_mode();
    case Mode::uninstall:
      return uninstall_mode();
    case Mode::info:
      return info_mode();
    // Leaving the switch here gives the function its closing return.
    case Mode::run:
      break;
  }
  return run_mode();
}

}  // namespace veltra
