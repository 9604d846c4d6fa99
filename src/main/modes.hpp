// The four modes of the agent and the choice between them. Each mode runs on
// the calling (main) thread, loads the Config before it does anything that
// uses it, and returns the exit status of the process, which is 0 unless it
// ends abnormally.
#pragma once

#include <string>
#include <vector>

namespace veltra {

enum class Mode { install, uninstall, info, run };

/// `--install` over `--uninstall` over `--info`, each matched as a whole
/// argument anywhere in `args` (the program name included); otherwise run.
Mode choose_mode(const std::vector<std::string>& args);

/// Runs the mode that `args` choose.
int dispatch(const std::vector<std::string>& args);

/// Prints the device report on standard output.
int info_mode();

/// Writes the LaunchAgent property list and loads it with launchctl.
int install_mode();

/// Unloads the LaunchAgent with launchctl and deletes its property list.
int uninstall_mode();

/// The resident agent. Returns only when another instance runs already;
/// otherwise ends the process itself, with status 0, once SIGTERM or SIGINT
/// has set the shutdown flag and the last line is written.
int run_mode();

}  // namespace veltra
