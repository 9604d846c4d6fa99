// Test kit (see temp_dir.hpp): replacing some files or folders by others for
// this process and every process it starts from then on, leaving the rest of
// the machine untouched. test_ca.hpp uses it to make programs trust a test
// CA; the veltra-private-mounts launcher (private_mounts_main.cpp) does the
// same for one program.
//
// Needs Linux (private_mounts_linux.cpp; private_mounts_macos.cpp only says
// so) and root or CAP_SYS_ADMIN. Call it before the process starts a second
// thread: the mount namespace is the calling thread's.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::test {

/// Why this system has no private mount namespaces, or nothing on Linux
/// (where whether one may be made still depends on the privileges).
std::optional<std::string> private_mounts_unavailable();

/// Leaves the mount namespace for a new one, makes every mount of it
/// private (so nothing done here reaches the machine's) and bind-mounts
/// each first path over its second, in order. Nothing when done; otherwise
/// the step that failed with the system's reason, and the namespace may
/// hold some of the mounts.
std::optional<std::string> enter_private_mounts(
    const std::vector<std::pair<std::string, std::string>>& binds);

}  // namespace veltra::test
