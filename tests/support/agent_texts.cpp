#include "support/agent_texts.hpp"

#include <initializer_list>

namespace veltra::test {

namespace {

// The views may point at temporaries such as std::to_string(id), which live until the calling
// expression ends; the result is a copy.
std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const std::string_view piece : pieces) out += piece;
  return out;
}

}  // namespace

MachineFields fake_tools_machine() {
  // The values are matched by position and must follow the member order of MachineFields.
  return {FakeTools::kDeviceId, host_name(), FakeTools::kIp, FakeTools::kMac,
          FakeTools::kOsVersion};
}

std::string heartbeat_body(const MachineFields& machine, std::string_view timestamp) {
  return joined({R"({"client_version":")", kAgentVersion, R"(","device_id":")", machine.device_id,
                 R"(","hostname":")", machine.hostname, R"(","ip":")", machine.ip, R"(","mac":")",
                 machine.mac, R"(","platform":"macos","timestamp":")", timestamp, R"("})"});
}

std::string task_report_body(std::int64_t task_id, std::string_view status, std::string_view note,
                             std::string_view time) {
  // The id is a number and stands unquoted: task 7 ends in "task_id":7}. One `time` fills both
  // received_at and reply_at.
  return joined({R"({"result":{"client_version":")", kAgentVersion, R"(","note":")", note,
                 R"(","received_at":")", time, R"(","reply_at":")", time, R"("},"status":")",
                 status, R"(","task_id":)", std::to_string(task_id), "}"});
}

std::string update_check_query() {
  return joined({"terminalCheckUpdate?current_version=", kAgentVersion, "&platform=macos"});
}

std::string agent_started(std::string_view server_url) {
  return joined({kAgentStarting, " 服务器=", server_url});
}

std::string device_line(const MachineFields& machine) {
  return joined({kDeviceLine, machine.device_id, " hostname=", machine.hostname, " ip=", machine.ip,
                 " mac=", machine.mac, " os=", machine.os_version});
}

std::string task_received(std::int64_t id, std::string_view type) {
  return joined({kTaskReceived, std::to_string(id), " type=", type});
}

std::string task_reported(std::int64_t id, std::string_view status) {
  return joined({kTaskReport, std::to_string(id), " ", kReportSent, " (", status, ")"});
}

std::string task_report_failed(std::int64_t id) {
  // Ends after the colon, so it is a prefix to search for and not a whole line.
  return joined({kTaskReport, std::to_string(id), " 上报失败: "});
}

std::string whitelist_failed(std::string_view type) {
  return joined({"[白名单] 拉取 ", type, " 失败"});
}

std::string update_checked(bool has_update) {
  return joined({kUpdateChecked, has_update ? "true" : "false"});
}

std::string escaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k)
      c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    const bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x61C || c == 0x200E ||
                        c == 0x200F || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
                        (c >= 0x2066 && c <= 0x2069);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (hidden) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0x0f];
    } else {
      out += text.substr(i, length);
    }
    i += length;
  }
  return out;
}

std::string shown(const std::string& type) {
  if (type.size() <= 256) return type;
  size_t end = 256;
  while ((static_cast<unsigned char>(type[end]) & 0xC0) == 0x80) --end;
  return type.substr(0, end) + "…";
}

}  // namespace veltra::test
