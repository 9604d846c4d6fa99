// The property list that registers the agent with launchd as a LaunchAgent:
// written by the install mode for one user, and by the installer package
// (tools/package) for every user of a Mac.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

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
