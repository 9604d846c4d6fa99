// Fuzz target: a heartbeat reply body as the agent handles it, read_json and
// then task_from_reply. A task that comes out always has a nonzero id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "comm/task.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const veltra::Result<veltra::Json> reply = veltra::read_json(body);
  if (!reply.ok()) return 0;
  const auto task = veltra::task_from_reply(reply.value());
  if (task && task->id == 0) std::abort();
  return 0;
}
