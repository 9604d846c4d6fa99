// Test kit (see temp_dir.hpp): waiting for a condition instead of sleeping a
// fixed time, and serving an httplib server on a thread of its own. Safe
// from any thread.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

namespace veltra::test {

/// Calls `condition` until it is true or `deadline` has passed; returns its last answer.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(20));

/// Serves `server`, already bound, on a new thread and returns once it
/// accepts: httplib's stop() does nothing before that, and a server stopped
/// too early would serve for ever. Throws std::runtime_error when it never
/// starts.
std::thread serve_in_background(httplib::Server& server);

}  // namespace veltra::test
