// veltra-floor: the least that a minute of the agent's work can cost, for
// the "minute" benchmark to judge the agent against. It does what the
// agent's design makes unavoidable and nothing else: its three workers, each
// a thread on its own schedule, making the same requests to the same server
// with libcurl over one kept connection, the same `date` runs and the same
// log lines appended to a file kept open, with blocking sleeps between.
//
// A `date` run is posix_spawn, then one wait that ends at the child's end,
// at a stop or at the agent's time limit for a child, whichever comes first,
// since the agent must be able to stop while a child runs and must never
// wait for one without end: the agent's own ChildWatch (base/platform.hpp)
// over the child and the read end of a stop pipe, which the floor never
// writes. Then the output is read and the child reaped.
//
//   veltra-floor BASE_URL LOG_DIR
//
// The schedule is the agent's: a heartbeat every 30 s from the start, with
// the probe task it carries reported at once; the policy and the two
// whitelists 10 s after the start; the update check 30 s after it; each of
// the last two again every 300 s. A heartbeat's body takes one date, its
// task report two, and every log line one, as in the agent. The threads
// share the one libcurl handle, a request waiting for the one in flight, so
// that one connection serves them all; the log file has a lock of its own.
// The machine's details are fixed texts: the agent gathers them at start-up,
// which the benchmark leaves out. Runs until it is ended.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/product.hpp"
#include "kit/descriptors.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

extern "C" char** environ;

constexpr const char* kDeviceId =
    "5f0c7e3a9b1d2c4e6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e";

class Floor {
 public:
  Floor(std::string base_url, std::string log_dir)
      : base_url_(std::move(base_url) + "/maker/veltra/"),
        log_dir_(std::move(log_dir)),
        curl_(curl_easy_init()),
        json_header_(curl_slist_append(nullptr, "Content-Type: application/json")) {
    if (!veltra::test::cloexec_pipe(stop_)) stop_[0] = stop_[1] = -1;
  }
  ~Floor() {
    for (const int end : stop_) {
      if (end >= 0) ::close(end);
    }
    curl_slist_free_all(json_header_);
    curl_easy_cleanup(curl_);
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  bool ready() const { return curl_ != nullptr && json_header_ != nullptr && stop_[0] >= 0; }

  void heartbeat() {
    const Json body = {
        {"client_version", veltra::kClientVersion},
        {"device_id", kDeviceId},
        {"hostname", "bench-mac.local"},
        {"ip", "192.168.1.23"},
        {"mac", "a4:83:e7:12:34:56"},
        {"platform", "macos"},
        {"timestamp", now()},
    };
    const std::optional<std::string> reply = request("terminalHeartbeat", body.dump());
    if (!reply) return log("ERROR", "[通信服务] 心跳失败");
    log("INFO", "[通信服务] 心跳发送成功");
    // A reply without a task's whole id (or not JSON at all) carries none.
    const Json parsed = Json::parse(*reply, nullptr, false);
    const Json::json_pointer task_id("/data/task/id");
    if (!parsed.contains(task_id) || !parsed.at(task_id).is_number_integer()) return;
    const long long id = parsed.at(task_id).get<long long>();
    log("INFO", "[任务] 收到任务 task_id=" + std::to_string(id) + " type=probe");
    const std::string received_at = now();
    const std::string reply_at = now();
    const Json report = {
        {"result",
         {{"client_version", veltra::kClientVersion},
          {"note", "探测成功：macOS 客户端在线响应"},
          {"received_at", received_at},
          {"reply_at", reply_at}}},
        {"status", "success"},
        {"task_id", id},
    };
    const bool reported = request("terminalReportTask", report.dump()).has_value();
    log(reported ? "INFO" : "ERROR",
        "[任务] 任务 " + std::to_string(id) + (reported ? " 上报成功 (success)" : " 上报失败"));
  }

  void policy_and_whitelists() {
    const std::optional<std::string> policy =
        request(std::string("terminalPullPolicy?device_id=") + kDeviceId);
    const bool read = policy && Json::parse(*policy, nullptr, false).is_object();
    log(read ? "INFO" : "ERROR", read ? "[策略] 拉取成功" : "[策略] 拉取失败");
    bool fetched = true;
    for (const char* type : {"usb", "application"}) {
      if (!request(std::string("terminalGetWhitelist?type=") + type)) {
        log("ERROR", std::string("[白名单] 拉取 ") + type + " 失败");
        fetched = false;
      }
    }
    if (fetched) log("INFO", "[白名单] 拉取成功");
  }

  void update_check() {
    const std::optional<std::string> reply =
        request(std::string("terminalCheckUpdate?current_version=") + veltra::kClientVersion +
                "&platform=macos");
    const bool read = reply && Json::parse(*reply, nullptr, false).is_object();
    log(read ? "INFO" : "ERROR", "[更新] 检查完成, has_update=false");
  }

 private:
  /// The local time from `date`, as the agent takes it.
  std::string now() const {
    constexpr const char* kNoTime = "1970-01-01 00:00:00";
    int out[2];
    if (!veltra::test::cloexec_pipe(out)) return kNoTime;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("date"), const_cast<char*>("+%Y-%m-%d %H:%M:%S"), nullptr};
    pid_t pid = -1;
    const bool started = ::posix_spawnp(&pid, "date", &actions, nullptr, argv, environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    bool exited_well = false;
    if (started) {
      const int stop[] = {stop_[0]};
      veltra::ChildWatch watch(pid, stop);
      const bool ended = watch.usable() && watch.wait(veltra::kChildTimeLimit).child_ended;
      if (ended) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
          text.append(buffer, static_cast<size_t>(n));
        }
      } else {
        ::kill(pid, SIGKILL);
      }
      int status = 0;
      exited_well = ::waitpid(pid, &status, 0) == pid && ended && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    }
    ::close(out[0]);
    if (!exited_well || text.empty()) return kNoTime;
    return text.substr(0, text.find('\n'));
  }

  void log(const char* level, const std::string& message) {
    const std::string time = now();
    const std::lock_guard lock(log_mutex_);
    if (log_fd_ < 0) {
      std::string day = time.substr(0, time.find(' '));
      day.erase(std::remove(day.begin(), day.end(), '-'), day.end());
      const std::string path = log_dir_ + "/log_" + day + ".txt";
      log_fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (log_fd_ < 0) return;
    const std::string line = "[" + time + "] [" + level + "] " + message + "\n";
    // A line that cannot be written is lost: the floor only has to try.
    [[maybe_unused]] const ssize_t written = ::write(log_fd_, line.data(), line.size());
  }

  /// A GET of `endpoint`, or a POST of `body` to it; the reply's body when
  /// its status is 200.
  std::optional<std::string> request(const std::string& endpoint,
                                     const std::optional<std::string>& body = std::nullopt) {
    const std::lock_guard lock(curl_mutex_);
    std::string reply;
    const std::string url = base_url_ + endpoint;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
    if (body) {
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, json_header_);
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    } else {
      curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(curl_) != CURLE_OK ||
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200) {
      return std::nullopt;
    }
    return reply;
  }

  static size_t append(char* data, size_t size, size_t count, void* reply) {
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
  }

  const std::string base_url_;
  const std::string log_dir_;
  std::mutex curl_mutex_;  // held by the request in flight
  CURL* const curl_;
  curl_slist* const json_header_;
  std::mutex log_mutex_;
  int log_fd_ = -1;         // guarded by log_mutex_
  int stop_[2] = {-1, -1};  // never written: the floor is ended by a signal
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: veltra-floor BASE_URL LOG_DIR\n");
    return 2;
  }
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  Floor floor(argv[1], argv[2]);
  if (!floor.ready()) return 1;
  // Each worker keeps its schedule from the start, as the agent's do.
  const auto every = [&floor, start = Clock::now()](std::chrono::seconds first,
                                                    std::chrono::seconds period, auto work) {
    for (Clock::time_point at = start + first;; at += period) {
      std::this_thread::sleep_until(at);
      (floor.*work)();
    }
  };
  std::thread(every, 10s, 300s, &Floor::policy_and_whitelists).detach();
  std::thread(every, 30s, 300s, &Floor::update_check).detach();
  every(0s, 30s, &Floor::heartbeat);
}
