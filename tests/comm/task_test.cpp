#include "comm/task.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::repeated;

/// The heartbeat reply that hands out `task`, a JSON text.
std::string with_task(const std::string& task) {
  return R"({"code":200,"data":{"task":)" + task + "}}";
}

/// The heartbeat reply with a task of id 1 and `type`, a JSON text.
std::string with_type(const std::string& type) {
  return with_task(R"({"id":1,"type":)" + type + "}");
}

std::string quoted(const std::string& text) {
  return "\"" + text + "\"";
}

struct TaskCase {
  const char* name;
  std::string reply;
  std::optional<Task> task;
};

void PrintTo(const TaskCase& c, std::ostream* out) {
  *out << c.name;
}

/// The case's name as a test name: its letters and digits, "_" for the rest.
std::string test_name(const ::testing::TestParamInfo<TaskCase>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Each reply read as the communicator reads a heartbeat reply, building only
// the task's members and keeping a few bytes more of the type than are
// shown, and read whole: the task comes out the same both ways.
class TaskFromReply : public ::testing::TestWithParam<TaskCase> {};

TEST_P(TaskFromReply, ReadsTheTaskOfAHeartbeatReply) {
  const TaskCase& c = GetParam();
  const Result<Json> members = read_json_members(c.reply, task_members(), kTaskTypeBytesNeeded);
  const Result<Json> whole = read_json(c.reply);
  ASSERT_TRUE(members.ok()) << members.error();
  ASSERT_TRUE(whole.ok()) << whole.error();
  for (const Json* reply : {&members.value(), &whole.value()}) {
    SCOPED_TRACE(reply == &whole.value() ? "read whole" : "read for the task's members");
    const std::optional<Task> task = task_from_reply(*reply);
    ASSERT_EQ(task.has_value(), c.task.has_value());
    if (!task) continue;
    EXPECT_EQ(task->id, c.task->id);
    EXPECT_EQ(task->type, c.task->type);
  }
}

const std::string kProbe = "probe";

INSTANTIATE_TEST_SUITE_P(
    Ids, TaskFromReply,
    ::testing::Values(
        TaskCase{"a task", with_task(R"({"id":42,"type":"probe"})"), Task{42, kProbe}},
        TaskCase{"other members beside it",
                 R"({"code":200,"msg":"ok","data":{"x":[1,2],"task":{"id":7,"extra":{}}}})",
                 Task{7, kProbe}},
        TaskCase{"negative", with_task(R"({"id":-3})"), Task{-3, kProbe}},
        TaskCase{"the largest", with_task(R"({"id":9223372036854775807})"),
                 Task{std::numeric_limits<int64_t>::max(), kProbe}},
        TaskCase{"the smallest", with_task(R"({"id":-9223372036854775808})"),
                 Task{std::numeric_limits<int64_t>::min(), kProbe}},
        TaskCase{"beyond the largest", with_task(R"({"id":9223372036854775808})"), std::nullopt},
        TaskCase{"the largest unsigned", with_task(R"({"id":18446744073709551615})"), std::nullopt},
        TaskCase{"beyond 64 bits", with_task(R"({"id":18446744073709551616})"), std::nullopt},
        TaskCase{"below the smallest", with_task(R"({"id":-9223372036854775809})"), std::nullopt},
        TaskCase{"zero", with_task(R"({"id":0,"type":"probe"})"), std::nullopt},
        TaskCase{"minus zero", with_task(R"({"id":-0})"), std::nullopt},
        TaskCase{"a whole float", with_task(R"({"id":5.0})"), std::nullopt},
        TaskCase{"an exponent", with_task(R"({"id":5e0})"), std::nullopt},
        TaskCase{"a fraction", with_task(R"({"id":5.5})"), std::nullopt},
        TaskCase{"a string", with_task(R"({"id":"5"})"), std::nullopt},
        TaskCase{"true", with_task(R"({"id":true})"), std::nullopt},
        TaskCase{"null", with_task(R"({"id":null})"), std::nullopt},
        TaskCase{"a list", with_task(R"({"id":[5]})"), std::nullopt},
        TaskCase{"missing", with_task(R"({"type":"probe"})"), std::nullopt}),
    test_name);

INSTANTIATE_TEST_SUITE_P(
    Tasks, TaskFromReply,
    ::testing::Values(TaskCase{"no data", R"({"code":200})", std::nullopt},
                      TaskCase{"null data", R"({"data":null})", std::nullopt},
                      TaskCase{"data not an object", R"({"data":"task"})", std::nullopt},
                      TaskCase{"data a list", R"({"data":[{"task":{"id":1}}]})", std::nullopt},
                      TaskCase{"no task", R"({"data":{}})", std::nullopt},
                      TaskCase{"null task", with_task("null"), std::nullopt},
                      TaskCase{"a list of tasks", with_task(R"([{"id":1}])"), std::nullopt},
                      TaskCase{"a number for a task", with_task("1"), std::nullopt},
                      TaskCase{"the reply a list", R"([{"data":{"task":{"id":1}}}])", std::nullopt},
                      TaskCase{"the reply a number", "1", std::nullopt}),
    test_name);

INSTANTIATE_TEST_SUITE_P(
    Types, TaskFromReply,
    ::testing::Values(TaskCase{"missing", with_task(R"({"id":1})"), Task{1, kProbe}},
                      TaskCase{"null", with_type("null"), Task{1, kProbe}},
                      TaskCase{"a number", with_type("5"), Task{1, kProbe}},
                      TaskCase{"false", with_type("false"), Task{1, kProbe}},
                      TaskCase{"an object", with_type(R"({"name":"shell"})"), Task{1, kProbe}},
                      TaskCase{"a list", with_type(R"(["shell"])"), Task{1, kProbe}},
                      TaskCase{"another type", with_type(quoted("shell")), Task{1, "shell"}},
                      TaskCase{"empty", with_type(quoted("")), Task{1, ""}},
                      TaskCase{"exactly 256 bytes", with_type(quoted(std::string(256, 'a'))),
                               Task{1, std::string(256, 'a')}},
                      TaskCase{"257 bytes", with_type(quoted(std::string(257, 'a'))),
                               Task{1, std::string(256, 'a') + "…"}},
                      TaskCase{"far longer", with_type(quoted(std::string(100000, 'a'))),
                               Task{1, std::string(256, 'a') + "…"}},
                      TaskCase{"256 bytes of four-byte characters",
                               with_type(quoted(repeated("😀", 64))), Task{1, repeated("😀", 64)}},
                      TaskCase{"a two-byte character across the cut",
                               with_type(quoted(std::string(255, 'a') + "é")),
                               Task{1, std::string(255, 'a') + "…"}},
                      TaskCase{"a three-byte character ending at the cut",
                               with_type(quoted(std::string(253, 'a') + "€" + "b")),
                               Task{1, std::string(253, 'a') + "€…"}},
                      TaskCase{"a three-byte character across the cut",
                               with_type(quoted(std::string(254, 'a') + "€")),
                               Task{1, std::string(254, 'a') + "…"}},
                      TaskCase{"a four-byte character across the cut",
                               with_type(quoted(std::string(253, 'a') + "😀")),
                               Task{1, std::string(253, 'a') + "…"}},
                      // Read for the task's members, the type keeps whole characters
                      // only: more than 256 bytes of it must be kept to tell a cut.
                      TaskCase{"a four-byte character right after 256 bytes",
                               with_type(quoted(std::string(252, 'a') + repeated("😀", 2))),
                               Task{1, std::string(252, 'a') + "😀…"}},
                      TaskCase{"three-byte characters only", with_type(quoted(repeated("中", 100))),
                               Task{1, repeated("中", 85) + "…"}},
                      // 129 characters of two bytes each, each written as an escape of six.
                      TaskCase{"escaped in the reply, counted as read",
                               with_type(quoted(repeated("\\u00e9", 129))),
                               Task{1, repeated("é", 128) + "…"}}),
    test_name);

}  // namespace
}  // namespace veltra
