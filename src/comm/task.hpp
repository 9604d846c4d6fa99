// A task that the server hands back in a heartbeat reply, and the report that
// answers it. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace veltra {

struct Task {
  int64_t id = 0;              // nonzero
  std::string type = "probe";  // "probe" when the reply names none
};

/// The task at "data" -> "task" of a heartbeat reply: nothing when either
/// member is missing, the task is null, or its "id" is not a nonzero integer
/// that fits 64 signed bits. A "type" that is not a string reads as "probe".
std::optional<Task> task_from_reply(const Json& reply);

}  // namespace veltra
