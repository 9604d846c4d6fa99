// A task that the server hands back in a heartbeat reply, and the report that
// answers it. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json.hpp"

namespace veltra {

/// At most this many bytes of a task type are shown, in the log and in the
/// report's note: a server cannot make either grow with what it sends.
inline constexpr std::size_t kShownTypeBytes = 256;

struct Task {
  int64_t id = 0;  // nonzero
  // The type as it is shown: "probe" when the reply names none; a type longer
  // than kShownTypeBytes is cut there on a character boundary and ends in
  // "…" (so that it is never "probe").
  std::string type = "probe";
};

/// The members of a heartbeat reply that task_from_reply() looks at, and the
/// longest type string it needs, for read_json_members(): one character more
/// than is shown tells whether anything is cut.
std::span<const JsonPath> task_members();
inline constexpr std::size_t kTaskTypeBytesNeeded = kShownTypeBytes + 4;

/// The task at "data" -> "task" of a heartbeat reply: nothing when either
/// member is missing, the task is null, or its "id" is not a nonzero integer
/// that fits 64 signed bits. A "type" that is not a string reads as "probe".
std::optional<Task> task_from_reply(const Json& reply);

}  // namespace veltra
