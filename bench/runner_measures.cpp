// What the process runner costs the agent: the CPU of its own threads per
// `date` run, beside the date process itself; and a real minute of the
// shipped agent, every worker on its own schedule, its own threads' CPU
// after start-up beside the date runs that minute forces on it.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "baselines.hpp"
#include "bench_server.hpp"
#include "children.hpp"
#include "measures.hpp"

namespace veltra::bench {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kDateArgs = {"+%Y-%m-%d %H:%M:%S"};

/// CPU seconds of this thread and of the children waited for while `body` ran.
template <typename Body>
std::pair<double, double> cpu_of(Body body) {
  const double own = thread_cpu_seconds();
  const double children = children_cpu_seconds();
  body();
  return {thread_cpu_seconds() - own, children_cpu_seconds() - children};
}

/// The CPU seconds of all threads of process `pid` so far, without its
/// children, to the nanosecond (/proc/PID/stat counts in 10 ms ticks).
std::optional<double> own_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) {
    return std::nullopt;
  }
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// The log of an agent in `home`: its lines and how often `text` stands in it.
struct LogState {
  long lines = 0;
  long matches = 0;
};

LogState read_log(const std::string& log_dir, const std::string& text) {
  LogState state;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir, error)) {
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      ++state.lines;
      if (line.find(text) != std::string::npos) ++state.matches;
    }
  }
  return state;
}

/// The shipped agent (no preload, real clock) with its own HOME and server.
class RealAgent {
 public:
  RealAgent(const std::string& agent, const Transport& transport) : server_(transport) {
    const std::string app_dir = home_.path() + "/Library/Application Support/VeltraLite";
    std::filesystem::create_directories(app_dir);
    std::ofstream(app_dir + "/config.json")
        << "{\"server_url\": \"" << server_.base_url() << "\"}\n";
    log_dir_ = app_dir + "/Logs";
    child_ = Child::start({agent}, environment_with({"HOME=" + home_.path()}));
  }
  bool running() const { return child_.has_value() && server_.port() > 0; }
  pid_t pid() const { return child_->pid(); }
  const BenchServer& server() const { return server_; }
  bool stop() { return child_->stop().has_value(); }

  /// Waits until the log holds `count` task reports answered; the log then.
  std::optional<LogState> wait_for_reports_logged(long count, std::chrono::seconds deadline) const {
    const auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
      const LogState state = read_log(log_dir_, "上报成功");
      if (state.matches >= count) return state;
      std::this_thread::sleep_for(20ms);
    }
    std::fprintf(stderr, "veltra-bench: the agent did not log %ld task reports\n", count);
    return std::nullopt;
  }

 private:
  TempDir home_;
  BenchServer server_;
  std::string log_dir_;
  std::optional<Child> child_;
};

}  // namespace

// Rounds of run_captured("date") and of the benchmark's own plain spawn, so
// that both see the same state of the machine.
int measure_date_runs(const Options& options) {
  const long rounds = std::max(1L, options.number("rounds", 10));
  const long per_round = std::max(1L, options.number("runs", 1000) / rounds);
  const std::vector<std::string> plain_argv = {"date", kDateArgs[0]};
  const std::vector<std::string> env = environment_with({});
  double own = 0, child = 0, plain_own = 0, plain_child = 0;
  bool ok = true;
  for (long round = 0; round < rounds; ++round) {
    const auto [o, c] = cpu_of([&] {
      for (long i = 0; i < per_round; ++i) ok &= run_captured("date", kDateArgs).succeeded;
    });
    const auto [po, pc] = cpu_of([&] {
      for (long i = 0; i < per_round; ++i) ok &= run_plain(plain_argv, env).has_value();
    });
    own += o;
    child += c;
    plain_own += po;
    plain_child += pc;
  }
  if (!ok) {
    std::fprintf(stderr, "veltra-bench: a date run failed\n");
    return 1;
  }
  const double runs = static_cast<double>(rounds * per_round);
  std::printf("runs=%.0f\nown_ms_per_run=%.3f\nchild_ms_per_run=%.3f\n", runs, own * 1e3 / runs,
              child * 1e3 / runs);
  std::printf("plain_own_ms_per_run=%.3f\nplain_child_ms_per_run=%.3f\n", plain_own * 1e3 / runs,
              plain_child * 1e3 / runs);
  return 0;
}

namespace {

/// What one real minute showed.
struct Minute {
  double window_s = 0;
  long heartbeats = 0;
  long reports = 0;
  long long other_requests = 0;
  double own_ms = 0;
  long dates = 0;
  double dates_ms = 0;
  double ratio() const { return own_ms / dates_ms; }
};

// From the first heartbeat cycle's last log line (start-up done) to that of
// cycle `cycles` (heartbeats at 0, 30, 60 s: the policy, whitelist and
// update runs of 10 and 30 s fall inside). The dates the agent had to run
// in that window are its log lines and the timestamps of its bodies; their
// CPU is taken from as many dates started here right after.
std::optional<Minute> one_minute(const Options& options, long cycles) {
  RealAgent agent(options.text("agent"), options.transport());
  if (!agent.running()) return std::nullopt;
  const std::optional<LogState> log_first = agent.wait_for_reports_logged(1, 60s);
  const Counts counts_first = agent.server().counts();
  const std::optional<double> cpu_first = own_cpu_seconds(agent.pid());
  const auto first_at = Clock::now();
  if (!log_first || !cpu_first) return std::nullopt;
  const std::optional<LogState> log_last =
      agent.wait_for_reports_logged(cycles, std::chrono::seconds(30 * cycles + 30));
  const Counts counts_last = agent.server().counts();
  const std::optional<double> cpu_last = own_cpu_seconds(agent.pid());
  const auto last_at = Clock::now();
  if (!log_last || !cpu_last || !agent.stop()) return std::nullopt;

  Minute minute;
  minute.window_s = std::chrono::duration<double>(last_at - first_at).count();
  minute.heartbeats = counts_last.heartbeats - counts_first.heartbeats;
  minute.reports = counts_last.reports - counts_first.reports;
  minute.other_requests = static_cast<long long>(counts_last.others - counts_first.others);
  minute.own_ms = (*cpu_last - *cpu_first) * 1e3;
  minute.dates = (log_last->lines - log_first->lines) + minute.heartbeats + 2 * minute.reports;
  const std::optional<double> date_cpu = date_cpu_seconds(minute.dates, environment_with({}));
  if (!date_cpu) return std::nullopt;
  minute.dates_ms = *date_cpu * 1e3;
  return minute;
}

}  // namespace

// `--minutes` separate minutes, one after another, each with a new agent;
// the figures are those of the median minute by its ratio, since a single
// minute on a shared machine can be twice another.
int measure_minute(const Options& options) {
  const long cycles = std::max(2L, options.number("cycles", 3));
  const long count = std::max(1L, options.number("minutes", 1));
  std::vector<Minute> minutes;
  for (long k = 0; k < count; ++k) {
    const std::optional<Minute> minute = one_minute(options, cycles);
    if (!minute) return 1;
    minutes.push_back(*minute);
  }
  std::sort(minutes.begin(), minutes.end(),
            [](const Minute& a, const Minute& b) { return a.ratio() < b.ratio(); });
  const Minute& median = minutes[minutes.size() / 2];
  std::printf("minutes=%zu\nratios=", minutes.size());
  for (size_t k = 0; k < minutes.size(); ++k) {
    std::printf("%s%.3f", k == 0 ? "" : " ", minutes[k].ratio());
  }
  std::printf("\nwindow_s=%.1f\nheartbeats=%ld\nreports=%ld\nother_requests=%lld\n",
              median.window_s, median.heartbeats, median.reports, median.other_requests);
  std::printf("own_ms=%.3f\ndates=%ld\ndate_ms=%.3f\ndates_ms=%.3f\nratio_to_dates=%.3f\n",
              median.own_ms, median.dates, median.dates_ms / static_cast<double>(median.dates),
              median.dates_ms, median.ratio());
  return 0;
}

}  // namespace veltra::bench
