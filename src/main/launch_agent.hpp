// Registration of the agent as a per-user LaunchAgent: the property list
// that launchd reads, written by the install mode and removed by the
// uninstall mode (both declared in modes.hpp). The modes run on the main
// thread and block while launchctl runs; every failure is printed or
// ignored, never returned, and the exit status stays 0.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

/// The label under which launchd knows the agent.
inline constexpr std::string_view kLaunchAgentLabel = "com.veltra.agent";

/// The 18-line property list that starts `executable` with no arguments at
/// load and at every login and keeps it running. `executable` is raw bytes:
/// ill-formed UTF-8 becomes U+FFFD, and "&", "<", ">" become XML entities so
/// that any path still gives a well-formed list. A `session_type` that is not
/// empty adds a LimitLoadToSessionType key with that value (two more lines
/// before the closing dict): the copy that the installer package puts in
/// /Library/LaunchAgents, which launchd reads for every kind of session,
/// limits itself to "Aqua", the graphical login sessions.
std::string launch_agent_plist(std::string_view executable, std::string_view session_type = {});

}  // namespace veltra
