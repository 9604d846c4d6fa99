// What the agent says, to the byte, as the tests expect it: the JSON bodies
// it sends, the lines it logs and what --install and --uninstall print.
// They are the system's own words and keys, written out once here so that
// every test checks the same text. They are not taken from the agent's code:
// a word changed there fails the tests instead of passing with them.
//
// Values go in as they are, unescaped; a test that expects an escaped value
// passes it escaped. Log lines are given without the "[timestamp] [level] "
// that starts each (AgentHome::kStamp is the stamp of the stand-in date).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/test_support.hpp"

namespace veltra::test {

/// The version the agent sends in its bodies and names in its first line.
inline constexpr const char* kAgentVersion = "0.1.0";

/// What the agent reports of the machine it runs on, as the tools gave it.
struct MachineFields {
  std::string device_id;
  std::string hostname;
  std::string ip;
  std::string mac;
  std::string os_version;  // as sw_vers prints it, its line feed included
};

/// The machine that the stand-in tools (FakeTools) describe, under this
/// machine's own host name.
MachineFields fake_tools_machine();

// ---------------------------------------------------------------------------
// Request targets

/// The update check's endpoint and query (under the management path).
std::string update_check_query();

// ---------------------------------------------------------------------------
// Request bodies

/// The heartbeat of `machine` at `timestamp`: its seven members in key order.
std::string heartbeat_body(const MachineFields& machine,
                           std::string_view timestamp = FakeTools::kTimestamp);

/// The report of task `task_id` with `status` ("success" or "failed") and
/// `note`, the task received and answered at `time`.
std::string task_report_body(std::int64_t task_id, std::string_view status, std::string_view note,
                             std::string_view time = FakeTools::kTimestamp);

/// The note of a probe's report.
inline constexpr const char* kProbeNote = "探测成功：macOS 客户端在线响应";
/// The note of any other task type's report, before the type (cut to 256 bytes).
inline constexpr const char* kUnsupportedNote = "不支持的任务类型：";

// ---------------------------------------------------------------------------
// Log lines

/// The first line, before " 服务器=" and the server's URL.
inline const std::string kAgentStarting = std::string("macOS Agent 启动 v") + kAgentVersion;
/// The whole first line.
std::string agent_started(std::string_view server_url);
/// The last line.
inline constexpr const char* kAgentEnded = "Agent 退出";

/// The device line up to its device id.
inline constexpr const char* kDeviceLine = "设备: device_id=";
/// The whole device line of `machine`.
std::string device_line(const MachineFields& machine);

inline constexpr const char* kHeartbeatSent = "[通信服务] 心跳发送成功";
/// A failed heartbeat, before the error.
inline constexpr const char* kHeartbeatFailed = "[通信服务] 心跳失败: ";

/// A received task, before its id.
inline constexpr const char* kTaskReceived = "[任务] 收到任务 task_id=";
std::string task_received(std::int64_t id, std::string_view type);
/// A task's report line, sent or failed, before the task's id.
inline constexpr const char* kTaskReport = "[任务] 任务 ";
/// What a sent report's line says after the task's id.
inline constexpr const char* kReportSent = "上报成功";
/// The whole line of a sent report, with its `status`.
std::string task_reported(std::int64_t id, std::string_view status);
/// A failed report's line, before the error.
std::string task_report_failed(std::int64_t id);

inline constexpr const char* kPolicyFetched = "[策略] 拉取成功";
inline constexpr const char* kPolicyUnexpected = "[策略] 拉取响应异常";
/// A failed policy query, before the error.
inline constexpr const char* kPolicyFailed = "[策略] 拉取失败: ";

/// Both whitelists fetched.
inline constexpr const char* kWhitelistsFetched = "[白名单] 拉取成功";
/// The whitelist of `type` ("usb" or "application") not fetched.
std::string whitelist_failed(std::string_view type);

/// A done update check, before "true" or "false".
inline constexpr const char* kUpdateChecked = "[更新] 检查完成, has_update=";
std::string update_checked(bool has_update);
inline constexpr const char* kUpdateUnexpected = "[更新] 响应异常";
/// A failed update check, before the error.
inline constexpr const char* kUpdateFailed = "[更新] 检查失败: ";

// ---------------------------------------------------------------------------
// How text from a server is shown

/// Well-formed UTF-8 `text` as the agent writes it into a log line: line
/// feed, carriage return and tab as "\n", "\r" and "\t", the other
/// characters that could break, hide or reorder a line (the C0 and C1
/// controls, DEL, U+2028, U+2029 and the bidirectional formatting characters)
/// as "\u" and four lower-case hex digits, everything else as it is.
std::string escaped(std::string_view text);

/// A task type as the agent shows it in its log and in a report's note: at
/// most 256 bytes, cut between characters, and "…" when anything was cut.
std::string shown(const std::string& type);

// ---------------------------------------------------------------------------
// What --install and --uninstall print

/// Before the property list's path and a line feed.
inline constexpr const char* kPlistWritten = "LaunchAgent 已写入: ";
inline constexpr const char* kLoaded = "已加载，下次登录自动启动并常驻\n";
inline constexpr const char* kUnloaded = "LaunchAgent 已卸载\n";

}  // namespace veltra::test
