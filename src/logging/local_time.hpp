// The local time text of the agent, taken from the system's "date" command
// so that the user's time zone applies exactly as on the command line.
#pragma once

#include <string>

#include "base/shutdown.hpp"

namespace veltra {

/// The trimmed output of `date "+%Y-%m-%d %H:%M:%S"` when it exits with code
/// 0 (possibly empty), else "1970-01-01 00:00:00". Runs one child process per
/// call and blocks until it ends; one still running after 10 seconds is
/// killed and counts as failed. With `shutdown`, the run stops with it
/// (base/process.hpp). Safe from any thread.
std::string local_time_text(ShutdownFlag* shutdown = nullptr);

}  // namespace veltra
