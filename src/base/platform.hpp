// The few facts about the running process that macOS and Linux obtain in
// different ways. Each is one function here, with the platform choice made
// only in platform.cpp. Safe from any thread; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace veltra {

/// The absolute path of the running executable, symbolic links resolved, as
/// the raw bytes the system gives. Nothing when the system cannot tell.
std::optional<std::string> executable_path();

}  // namespace veltra
