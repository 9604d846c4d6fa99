// The development management server: the agent's five endpoints below
// /maker/veltra/, answered from the Options, with one readable line per
// request on an output stream.
//
// Thread-safety: the HTTP server calls the handlers from its worker threads
// at the same time; the heartbeat count and the task ids are guarded by one
// mutex, and each printed line is written and flushed whole under another.
//
// Failure behaviour: no request body can crash it. A body that is not a JSON
// object gets status 400, an unknown path or method 404, an unknown whitelist
// type 400, each with a JSON body {"code":N,"msg":"..."} and a printed line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "devserver/options.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace veltra::devserver {

class DevServer {
 public:
  /// Lines go to `out`, which must outlive the object.
  DevServer(Options options, std::FILE* out);
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  /// Registers the endpoints, the JSON error replies and the request lines on
  /// `server`, which must not outlive this object.
  void install(httplib::Server& server);

  /// Writes `text` with the local time in front ("14:03:05 ...") as one line
  /// and flushes it.
  void print(const std::string& text);

 private:
  void heartbeat(const httplib::Request& request, httplib::Response& response);
  void report_task(const httplib::Request& request, httplib::Response& response);
  void pull_policy(const httplib::Request& request, httplib::Response& response);
  void get_whitelist(const httplib::Request& request, httplib::Response& response);
  void check_update(const httplib::Request& request, httplib::Response& response);

  /// Counts a heartbeat; the id of the task it gets, or 0 for none.
  std::int64_t next_task();
  /// Whether `id` is one that next_task() has handed out.
  bool was_handed_out(std::int64_t id);

  const Options options_;
  std::FILE* const out_;
  std::mutex out_mutex_;  // guards writes to out_

  std::mutex tasks_mutex_;
  std::int64_t heartbeats_ = 0;    // guarded by tasks_mutex_
  std::int64_t next_task_id_ = 1;  // guarded by tasks_mutex_
};

}  // namespace veltra::devserver
