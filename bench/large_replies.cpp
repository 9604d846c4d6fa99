// The agent's memory under the largest replies it accepts: the resident agent,
// on the real clock and as shipped (no preload), against the test kit's
// server with replies of their own here that answer small until armed, and
// then hold the first policy, heartbeat and update requests until one of
// each has arrived, so that the three workers read at once, and answer them,
// and the task report that follows the heartbeat, with replies just under
// the 10 MiB cap in the forms that cost a reader most to build. Peak resident memory (VmHWM) and
// written memory (Private_Dirty) are read from /proc.
//
// The server's threads answer; the measuring thread only arms the replies
// and waits.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent_home.hpp"
#include "children.hpp"
#include "kit/http_server.hpp"
#include "measures.hpp"

namespace veltra::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCap = 10 * 1024 * 1024;
// The heartbeat period, the policy worker's first wait and a request's time
// limit are 30, 10 and 30 s: everything here is over well within this.
constexpr auto kDeadline = 90s;

std::string repeated(std::string_view part, std::size_t count) {
  std::string out;
  out.reserve(part.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

// The parts one after the other. (Built by appending: GCC 12 at -O3 warns
// wrongly about the temporaries of a chain of operator+.)
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// "[{},{},...]" of about `bytes` bytes: a value per three bytes.
std::string empty_objects(std::size_t bytes) {
  return joined({"[", repeated("{},", bytes / 3 - 2), "{}]"});
}

/// One endpoint: what it answers before and while the server is armed.
struct Replies {
  std::string small;
  std::string large;
};

std::map<std::string, Replies> replies() {
  return {
      {"terminalHeartbeat",
       {R"({"data":{"task":{"id":1,"type":"probe"}}})",
        joined({R"({"data":{"task":{"id":2,"type":")", std::string(kCap / 2, 'x'), R"("}},"pad":)",
                empty_objects(kCap / 2 - 64), "}"})}},
      {"terminalReportTask", {"{}", empty_objects(kCap - 8)}},
      {"terminalPullPolicy",
       {R"({"code":200})", joined({R"({"code":200,"data":)", empty_objects(kCap - 64), "}"})}},
      {"terminalCheckUpdate",
       {R"({"data":{"has_update":false}})", joined({R"({"data":{"has_update":true,"list":[)",
                                                    repeated("[],", kCap / 3 - 64), "[]]}}"})}},
      {"terminalGetWhitelist", {"{}", "{}"}},
  };
}

/// How the server answers: small until armed, then the three held requests
/// and the report that follows them large. Its own threads answer through
/// answer(); the measuring thread arms it and waits.
class LargeReplies {
 public:
  LargeReplies() : replies_(replies()) {}
  LargeReplies(const LargeReplies&) = delete;
  LargeReplies& operator=(const LargeReplies&) = delete;

  void arm() {
    std::scoped_lock lock(mutex_);
    armed_ = true;
  }
  /// Whether the three held requests and the report were answered large.
  bool wait_until_answered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [this] { return large_answered_ == 4; });
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    const std::string endpoint = request.path.substr(request.path.rfind('/') + 1);
    const auto found = replies_.find(endpoint);
    if (found == replies_.end()) {
      response.status = 404;
      return;
    }
    const bool large = take_turn(endpoint);
    response.set_content(large ? found->second.large : found->second.small, "application/json");
    {
      std::scoped_lock lock(mutex_);
      if (large) ++large_answered_;
    }
    changed_.notify_all();
  }

 private:
  // Whether this request gets the large reply; a held one waits here for the
  // other two.
  bool take_turn(const std::string& endpoint) {
    std::unique_lock lock(mutex_);
    if (!armed_) return false;
    if (endpoint == "terminalReportTask") {
      if (held_.size() < 3 || report_taken_) return false;
      report_taken_ = true;
      return true;
    }
    if (endpoint == "terminalGetWhitelist" || held_.contains(endpoint)) return false;
    held_.insert(endpoint);
    changed_.notify_all();
    changed_.wait_for(lock, kDeadline, [this] { return held_.size() == 3; });
    return true;
  }

  const std::map<std::string, Replies> replies_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;          // guarded by mutex_
  std::set<std::string> held_;  // guarded by mutex_
  bool report_taken_ = false;   // guarded by mutex_
  int large_answered_ = 0;      // guarded by mutex_
};

/// VmHWM of a running process, in KiB.
std::optional<long> peak_kib(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

}  // namespace

int measure_large_replies(const Options& options) {
  const auto settle = std::chrono::seconds(options.number("settle", 5));
  LargeReplies large;
  test::HttpServer server(
      {.base_path = "/maker/veltra/", .keep_alive = true, .keep_records = false});
  server.handle_others([&large](const httplib::Request& request, httplib::Response& response) {
    large.answer(request, response);
  });
  AgentHome home(server.base_url());
  if (!home.start({options.text("agent")}) || !server.wait_for("terminalHeartbeat", 1, kDeadline) ||
      !home.wait_for_lines({"任务 1 上报成功 (success)"}, kDeadline)) {
    return 1;
  }
  test::Child& agent = home.child();
  const std::optional<Memory> before = memory_of(agent.pid());
  large.arm();
  if (!before || !large.wait_until_answered() ||
      !home.wait_for_lines(
          {"任务 2 上报成功 (failed)", "[策略] 拉取成功", "[更新] 检查完成, has_update=true"},
          kDeadline)) {
    return 1;
  }
  std::this_thread::sleep_for(settle);
  const std::optional<Memory> after = memory_of(agent.pid());
  const std::optional<long> peak = peak_kib(agent.pid());
  if (!after || !peak || !agent.stop()) return 1;
  std::printf("reply_bytes=%zu\npeak_kib=%ld\n", kCap, *peak);
  std::printf("private_dirty_kib_before=%ld\nprivate_dirty_kib_after=%ld\n",
              before->private_dirty_kib, after->private_dirty_kib);
  std::printf("retained_kib=%ld\nrss_kib_after=%ld\nsettle_s=%lld\n",
              after->private_dirty_kib - before->private_dirty_kib, after->rss_kib,
              static_cast<long long>(settle.count()));
  return 0;
}

}  // namespace veltra::bench
