// Fuzz target: a heartbeat reply body as the agent handles it, read for the
// task's members alone and then task_from_reply. It must read exactly as the
// whole document does, and give the same task; a task that comes out always
// has a nonzero id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "comm/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const veltra::Result<veltra::Json> reply =
      veltra::read_json_members(body, veltra::task_members(), veltra::kTaskTypeBytesNeeded);
  const veltra::Result<veltra::Json> whole = veltra::read_json(body);
  if (reply.ok() != whole.ok()) std::abort();
  if (!reply.ok()) {
    if (reply.error() != whole.error()) std::abort();
    return 0;
  }
  const auto task = veltra::task_from_reply(reply.value());
  const auto expected = veltra::task_from_reply(whole.value());
  if (task.has_value() != expected.has_value()) std::abort();
  if (!task) return 0;
  if (task->id == 0 || task->id != expected->id || task->type != expected->type) std::abort();
  return 0;
}
