// The agent's client of the management server: the heartbeat with its task
// report, and the policy, whitelist and update queries. Every operation logs
// its outcome through the shared Logger and returns nothing; no failure ever
// escapes it.
//
// Thread safety: one Communicator is shared by the worker threads, and every
// operation may run on several threads at once. The record never changes
// after construction; the HTTP client guards its own connection pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/product.hpp"
#include "base/result.hpp"
#include "base/shutdown.hpp"
#include "comm/task.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "logging/logger.hpp"
#include "machine/machine_info.hpp"

namespace veltra {

class Communicator {
 public:
  /// Keeps the three shared objects and copies the device identifier. Does
  /// no input or output. `time_limit` bounds each request (30 s when
  /// shipped); with `shutdown`, which must outlive it, the "date" runs of
  /// its timestamps stop with that flag.
  Communicator(std::shared_ptr<const Config> config, std::shared_ptr<Logger> logger,
               std::shared_ptr<const MachineInfo> machine,
               std::chrono::milliseconds time_limit = HttpClient::kDefaultTimeLimit,
               ShutdownFlag* shutdown = nullptr);
  Communicator(const Communicator&) = delete;
  Communicator& operator=(const Communicator&) = delete;

  // The server operations. Each blocks the calling thread for its requests
  // (each up to the time limit) and its "date" runs, logs its outcome and
  // gives nothing back.

  /// Sends a heartbeat; answers a task in the reply with a task report.
  void heartbeat();
  /// Fetches the policy for this device.
  void pull_policy();
  /// Fetches the "usb" and then the "application" whitelist.
  void get_whitelist();
  /// Asks whether a newer client exists.
  void check_update();

 private:
  // POSTs `body` as compact JSON to "<server_url>/maker/veltra/<endpoint>"
  // and returns the reply read as one JSON document of which only `members`
  // are built (read_json_members, strings up to `max_string_bytes`), or the
  // error text. Logs nothing.
  Result<Json> post(const std::string& endpoint, const Json& body,
                    std::span<const JsonPath> members,
                    std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max());
  // GETs "<server_url>/maker/veltra/<endpoint_and_query>".
  Result<HttpReply> get(const std::string& endpoint_and_query, bool read_body);
  std::string url_of(const std::string& endpoint_and_query) const;
  void report_task(const Task& task);

  const std::shared_ptr<const Config> config_;
  const std::shared_ptr<Logger> logger_;
  const std::shared_ptr<const MachineInfo> machine_;
  HttpClient http_client_;
  const std::string device_id_;
  ShutdownFlag* const shutdown_;  // may be null
};

/// The local time text for request bodies (the logger's rule: "date"),
/// stopping with `shutdown` when one is given.
std::string now_str(ShutdownFlag* shutdown = nullptr);

}  // namespace veltra
