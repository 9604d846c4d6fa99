#include "comm/communicator.hpp"

#include "base/text.hpp"
#include "http/url.hpp"
#include "logging/local_time.hpp"

namespace veltra {
namespace {

constexpr LogLevel kInfo = LogLevel::kInfo;
constexpr LogLevel kError = LogLevel::kError;
constexpr const char* kProbeNote = "探测成功：macOS 客户端在线响应";
constexpr const char* kUnsupportedNote = "不支持的任务类型：";

// The members each query reads; nothing else of a reply is built, so a
// large reply costs its body and no more.
const JsonPath kCode[] = {{"code"}};
const JsonPath kHasUpdate[] = {{"data", "has_update"}};

// Reads a reply body by the same rule for every request that wants JSON.
Result<Json> read_reply(const Result<HttpReply>& reply, std::span<const JsonPath> members,
                        std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max()) {
  // A transfer error passes through unchanged, while a parse error gets a prefix, so the log tells
  // the two apart.
  if (!reply) return Error{reply.error()};
  Result<Json> value = read_json_members(reply->body, members, max_string_bytes);
  if (!value) return Error{"Failed to read JSON: " + value.error()};
  return value;
}

bool is_code_200(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto code = reply.find("code");
  // The type is tested before the conversion, which would throw on a string. The text "200" and
  // the fraction 200.0 therefore do not count as success.
  return code != reply.end() && code->is_number_integer() && code->get<int64_t>() == 200;
}

// A missing or non-boolean flag counts as no update, so {"data":{}} gives false, and so does
// {"data":{"has_update":1}}.
bool has_update(const Json& reply) {
  if (!reply.is_object()) return false;
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return false;
  const auto flag = data->find("has_update");
  return flag != data->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

std::string now_str(ShutdownFlag* shutdown) {
  return local_time_text(shutdown);
}

Communicator::Communicator(std::shared_ptr<const Config> config, std::shared_ptr<Logger> logger,
                           std::shared_ptr<const MachineInfo> machine,
                           std::chrono::milliseconds time_limit, ShutdownFlag* shutdown)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      machine_(std::move(machine)),
      http_client_(time_limit),
      device_id_(machine_->device_id),
      shutdown_(shutdown) {}

// Plain concatenation that encodes nothing: callers must pass query values through
// encode_query_component, or a "&" in one would start a new parameter.
std::string Communicator::url_of(const std::string& endpoint_and_query) const {
  return config_->server_url + "/maker/veltra/" + endpoint_and_query;
}

Result<Json> Communicator::post(const std::string& endpoint, const Json& body,
                                std::span<const JsonPath> members, std::size_t max_string_bytes) {
  return read_reply(http_client_.post(url_of(endpoint), write_json(body)), members,
                    max_string_bytes);
}

Result<HttpReply> Communicator::get(const std::string& endpoint_and_query, bool read_body) {
  return http_client_.get(url_of(endpoint_and_query), read_body);
}

void Communicator::heartbeat() {
  const Json body = {
      {"client_version", kClientVersion},
      {"device_id", device_id_},
      {"hostname", machine_->hostname},
      {"ip", machine_->ip},
      {"mac", machine_->mac},
      {"platform", "macos"},
      {"timestamp", now_str(shutdown_)},
  };
  const Result<Json> reply = post("terminalHeartbeat", body, task_members(), kTaskTypeBytesNeeded);
  if (!reply) {
    logger_->log(kError, "[通信服务] 心跳失败: " + reply.error());
    return;
  }
  logger_->log(kInfo, "[通信服务] 心跳发送成功");
  if (const std::optional<Task> task = task_from_reply(reply.value())) {
    logger_->log(kInfo, "[任务] 收到任务 task_id=" + std::to_string(task->id) +
                            " type=" + escape_for_log(task->type));
    report_task(*task);
  }
}

// Only a probe can be answered truthfully: the agent carries out no other
// kind of task, so it says so instead of claiming success.
void Communicator::report_task(const Task& task) {
  const bool probe = task.type == "probe";
  const std::string received_at = now_str(shutdown_);
  const std::string reply_at = now_str(shutdown_);
  const Json result = {
      {"client_version", kClientVersion},
      {"note", probe ? std::string(kProbeNote) : kUnsupportedNote + task.type},
      {"received_at", received_at},
      {"reply_at", reply_at},
  };
  const std::string status = probe ? "success" : "failed";
  const Json body = {{"result", result}, {"status", status}, {"task_id", task.id}};
  // The reply only has to be JSON: nothing of it is built.
  const Result<Json> reply = post("terminalReportTask", body, {});
  const std::string line = "[任务] 任务 " + std::to_string(task.id);
  if (reply) {
    logger_->log(kInfo, line + " 上报成功 (" + status + ")");
  } else {
    logger_->log(kError, line + " 上报失败: " + reply.error());
  }
}

void Communicator::pull_policy() {
  const Result<HttpReply> reply =
      get("terminalPullPolicy?device_id=" + encode_query_component(device_id_), true);
  // Replies with status 400 or above also end here, because the HTTP client returns them as
  // errors.
  if (!reply) {
    logger_->log(kError, "[策略] 拉取失败: " + reply.error());
    return;
  }
  const Result<Json> policy = read_reply(reply, kCode);
  // A body that is not JSON and a code other than 200 share one log message; the policy's content
  // is not used further.
  if (policy && is_code_200(policy.value())) {
    logger_->log(kInfo, "[策略] 拉取成功");
  } else {
    logger_->log(kError, "[策略] 拉取响应异常");
  }
}

void Communicator::get_whitelist() {
  bool all_fetched = true;
  for (const char* type : {"usb", "application"}) {
    // Only the status decides, so the body is not read. A failure of "usb" does not keep
    // "application" from being requested, but it does suppress the closing success line.
    if (!get("terminalGetWhitelist?type=" + encode_query_component(type), false)) {
      logger_->log(kError, std::string("[白名单] 拉取 ") + type + " 失败");
      all_fetched = false;
    }
  }
  if (all_fetched) logger_->log(kInfo, "[白名单] 拉取成功");
}

void Communicator::check_update() {
  const Result<HttpReply> reply =
      get("terminalCheckUpdate?current_version=" + encode_query_component(kClientVersion) +
              "&platform=macos",
          true);
  if (!reply) {
    logger_->log(kError, "[更新] 检查失败: " + reply.error());
    return;
  }
  const Result<Json> update = read_reply(reply, kHasUpdate);
  if (!update) {
    logger_->log(kError, "[更新] 响应异常");
    return;
  }
  // The answer is only logged; no download or installation follows from it here.
  logger_->log(kInfo, std::string("[更新] 检查完成, has_update=") +
                          (has_update(update.value()) ? "true" : "false"));
}

}  // namespace veltra
