// Heartbeat replies made at random from a fixed seed, each with what the
// agent must make of it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kit/http_server.hpp"

namespace veltra::test {

/// One generated heartbeat reply and what the agent must make of it.
struct RandomReply {
  Reply reply;
  bool fails = false;           // logged as a failed heartbeat
  std::optional<int64_t> task;  // the task that must be answered, by its id
  std::string type;             // and its type, as read
};

/// Makes heartbeat replies from a fixed seed: tasks with hostile types, odd
/// types and shapes, broken JSON, invalid UTF-8, deep nesting, huge numbers
/// and error statuses. Each reply that carries a task gets an id of its own.
class ReplyGenerator {
 public:
  explicit ReplyGenerator(uint32_t seed);
  ~ReplyGenerator();
  ReplyGenerator(const ReplyGenerator&) = delete;
  ReplyGenerator& operator=(const ReplyGenerator&) = delete;

  /// The next reply; `serial` (0, 1, ...) makes the ids of its task unique.
  RandomReply next(int serial);

 private:
  class Maker;
  std::unique_ptr<Maker> maker_;
};

}  // namespace veltra::test
