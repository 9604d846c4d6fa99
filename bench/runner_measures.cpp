// What the process runner costs the agent: the CPU of its own threads per
// `date` run, beside the date process itself; and a real minute of the
// shipped agent, every worker on its own schedule, its own threads' CPU
// after start-up beside that of the floor program doing the same work
// (floor_main.cpp) and beside the date runs that minute forces on it.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "agent_home.hpp"
#include "base/process.hpp"
#include "baselines.hpp"
#include "bench_server.hpp"
#include "children.hpp"
#include "kit/agent_log.hpp"
#include "kit/child.hpp"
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

LogState log_state(const std::string& text, const std::string& part) {
  return {static_cast<long>(test::count_of(text, "\n")),
          static_cast<long>(test::count_of(text, part))};
}

/// What runs a real minute: the shipped agent, or the floor beside which it
/// is judged (floor_main.cpp).
enum class Resident { kAgent, kFloor };

/// A resident program on the real clock (no preload) with its own HOME,
/// server and log folder.
class RealRun {
 public:
  RealRun(Resident resident, const std::string& program, const Transport& transport)
      : server_(transport), home_(server_.base_url()) {
    if (resident == Resident::kAgent) {
      running_ = home_.start({program});
    } else {
      running_ = home_.start({program, server_.base_url(), home_.log_dir()});
    }
  }
  bool running() const { return running_ && server_.port() > 0; }
  pid_t pid() const { return home_.child().pid(); }
  const BenchServer& server() const { return server_; }
  bool stop() { return home_.child().stop().has_value(); }

  /// Waits until the log holds `count` task reports answered; the log then.
  std::optional<LogState> wait_for_reports_logged(long count, std::chrono::seconds deadline) const {
    const std::optional<std::string> text = test::wait_for_log(
        home_.log_dir(),
        [count](const std::string& log) { return log_state(log, kReported).matches >= count; },
        deadline);
    if (text) return log_state(*text, kReported);
    std::fprintf(stderr, "veltra-bench: no %ld task reports were logged\n", count);
    return std::nullopt;
  }

 private:
  static constexpr const char* kReported = "上报成功";

  BenchServer server_;
  AgentHome home_;  // after the server: the program is ended before the server goes
  bool running_ = false;
};

}  // namespace

// Rounds of run_captured("date") and of the benchmark's own plain spawn, so
// that both see the same state of the machine.
int measure_date_runs(const Options& options) {
  const long rounds = std::max(1L, options.number("rounds", 10));
  const long per_round = std::max(1L, options.number("runs", 1000) / rounds);
  const std::vector<std::string> plain_argv = {"date", kDateArgs[0]};
  const std::vector<std::string> env = test::environment_with({});
  double own = 0, child = 0, plain_own = 0, plain_child = 0;
  bool ok = true;
  for (long round = 0; round < rounds; ++round) {
    const auto [o, c] = cpu_of([&] {
      for (long i = 0; i < per_round; ++i) ok &= run_captured("date", kDateArgs).succeeded;
    });
    const auto [po, pc] = cpu_of([&] {
      for (long i = 0; i < per_round; ++i) {
        const std::optional<test::Ran> ran = test::run_to_end(plain_argv, env, false);
        ok &= ran && ran->code == 0;
      }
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
  /// Whether `other` did the same work: the same requests and date runs.
  bool same_work(const Minute& other) const {
    return heartbeats == other.heartbeats && reports == other.reports &&
           other_requests == other.other_requests && dates == other.dates;
  }
};

// One real minute of a resident program, taken in two steps so that another
// program's minute can run beside it: from the first heartbeat cycle's last
// log line (start-up done) to that of cycle `cycles` (heartbeats at 0, 30,
// 60 s: the policy, whitelist and update runs of 10 and 30 s fall inside).
class MinuteProbe {
 public:
  MinuteProbe(Resident resident, const std::string& program, const Transport& transport)
      : run_(resident, program, transport) {}

  /// Waits for the end of start-up and takes the first reading.
  bool open() {
    if (!run_.running()) return false;
    const std::optional<LogState> log = run_.wait_for_reports_logged(1, 60s);
    counts_first_ = run_.server().counts();
    const std::optional<double> cpu = own_cpu_seconds(run_.pid());
    first_at_ = Clock::now();
    if (!log || !cpu) return false;
    lines_first_ = log->lines;
    cpu_first_ = *cpu;
    return true;
  }

  /// Waits for the end of cycle `cycles`, takes the last reading and ends
  /// the program. The dates the program had to run in the window are its
  /// log lines and the timestamps of its bodies; their CPU is left to
  /// add_dates_cpu(), so that no date runs here while another minute goes on.
  std::optional<Minute> close(long cycles) {
    const std::optional<LogState> log =
        run_.wait_for_reports_logged(cycles, std::chrono::seconds(30 * cycles + 30));
    const Counts counts_last = run_.server().counts();
    const std::optional<double> cpu_last = own_cpu_seconds(run_.pid());
    const auto last_at = Clock::now();
    if (!log || !cpu_last || !run_.stop()) return std::nullopt;
    Minute minute;
    minute.window_s = std::chrono::duration<double>(last_at - first_at_).count();
    minute.heartbeats = counts_last.heartbeats - counts_first_.heartbeats;
    minute.reports = counts_last.reports - counts_first_.reports;
    minute.other_requests = static_cast<long long>(counts_last.others - counts_first_.others);
    minute.own_ms = (*cpu_last - cpu_first_) * 1e3;
    minute.dates = (log->lines - lines_first_) + minute.heartbeats + 2 * minute.reports;
    return minute;
  }

 private:
  RealRun run_;
  Counts counts_first_;
  long lines_first_ = 0;
  double cpu_first_ = 0;
  Clock::time_point first_at_;
};

/// The CPU of as many dates as `minute` ran, started here.
bool add_dates_cpu(Minute& minute) {
  const std::optional<double> date_cpu = date_cpu_seconds(minute.dates, test::environment_with({}));
  if (!date_cpu) return false;
  minute.dates_ms = *date_cpu * 1e3;
  return true;
}

// How long after the agent the floor starts. Both schedules repeat after
// 30 s with work at 0 and 10 s of each half minute (0, 10, 30, 60 s), so
// the floor's work (15, 25, 45, 75 s) falls at least 5 s from the agent's:
// the two take turns, each alone on the machine while it works.
constexpr std::chrono::seconds kFloorOffset{15};
// How far apart the pairs that run at once start. With three pairs the
// twelve moments of work in each half minute (0 1 3 6 10 13 15 16 18 21 25
// 28 s) stay at least a second apart, and a moment's work takes a few
// milliseconds, so no program works while another does.
constexpr std::chrono::seconds kPairSpacing{3};
constexpr long kMostPairsAtOnce = 3;

/// An agent minute and a floor minute, run side by side with their work
/// taking turns, starting `delay` from now.
std::optional<std::pair<Minute, Minute>> paired_minutes(const Options& options, long cycles,
                                                        std::chrono::seconds delay) {
  std::this_thread::sleep_for(delay);
  const auto agent_start = Clock::now();
  MinuteProbe agent(Resident::kAgent, options.text("agent"), options.transport());
  if (!agent.open()) return std::nullopt;
  std::this_thread::sleep_until(agent_start + kFloorOffset);
  MinuteProbe floor(Resident::kFloor, options.text("floor"), options.transport());
  if (!floor.open()) return std::nullopt;
  std::optional<Minute> agent_minute = agent.close(cycles);
  std::optional<Minute> floor_minute = agent_minute ? floor.close(cycles) : std::nullopt;
  if (!floor_minute) return std::nullopt;
  return std::pair{*agent_minute, *floor_minute};
}

/// `count` pairs of minutes run at once (at most kMostPairsAtOnce), their
/// starts kPairSpacing apart; the CPU of each agent minute's dates is taken
/// once all have ended.
std::optional<std::vector<std::pair<Minute, Minute>>> pairs_at_once(const Options& options,
                                                                    long cycles, long count) {
  std::vector<std::future<std::optional<std::pair<Minute, Minute>>>> running;
  for (long k = 0; k < count; ++k) {
    running.push_back(std::async(std::launch::async, paired_minutes, std::cref(options), cycles,
                                 k * kPairSpacing));
  }
  // A pair that failed leaves the others to end in their futures' destructors.
  std::vector<std::pair<Minute, Minute>> pairs;
  for (auto& pair : running) {
    const std::optional<std::pair<Minute, Minute>> minutes = pair.get();
    if (!minutes) return std::nullopt;
    pairs.push_back(*minutes);
  }
  for (auto& [agent, floor] : pairs) {
    if (!add_dates_cpu(agent)) return std::nullopt;
  }
  return pairs;
}

/// The middle of `values`, sorted.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string listed(const std::vector<double>& values, const char* format) {
  std::string text;
  char number[32];
  for (const double value : values) {
    std::snprintf(number, sizeof number, format, value);
    if (!text.empty()) text += ' ';
    text += number;
  }
  return text;
}

}  // namespace

// `--minutes` minutes of the agent and as many of the floor, each with a new
// process, in pairs that run side by side with their work taking turns
// (kFloorOffset), so that both see the same state of a shared machine,
// where one minute can cost twice another and a slow spell lasts about a
// minute. The figures are the medians: the agent's own CPU against the
// floor's, and the agent's against the dates of its median minute by that
// ratio.
int measure_minute(const Options& options) {
  const long cycles = std::max(2L, options.number("cycles", 3));
  const long count = std::max(1L, options.number("minutes", 1));
  std::vector<Minute> agent_minutes;
  std::vector<double> agent_ms, floor_ms;
  const long at_once = std::clamp(options.number("at-once", 1), 1L, kMostPairsAtOnce);
  std::vector<std::pair<Minute, Minute>> pairs;
  for (long started = 0; started < count; started += at_once) {
    const std::optional<std::vector<std::pair<Minute, Minute>>> group =
        pairs_at_once(options, cycles, std::min(at_once, count - started));
    if (!group) return 1;
    pairs.insert(pairs.end(), group->begin(), group->end());
  }
  for (const auto& [agent, floor] : pairs) {
    if (!floor.same_work(agent)) {
      std::fprintf(stderr,
                   "veltra-bench: the floor's minute did other work than the agent's: %ld/%ld "
                   "heartbeats, %ld/%ld reports, %lld/%lld other requests, %ld/%ld dates\n",
                   floor.heartbeats, agent.heartbeats, floor.reports, agent.reports,
                   floor.other_requests, agent.other_requests, floor.dates, agent.dates);
      return 1;
    }
    agent_minutes.push_back(agent);
    agent_ms.push_back(agent.own_ms);
    floor_ms.push_back(floor.own_ms);
  }
  std::vector<double> ratios;
  for (const Minute& minute : agent_minutes) ratios.push_back(minute.ratio());
  std::sort(agent_minutes.begin(), agent_minutes.end(),
            [](const Minute& a, const Minute& b) { return a.ratio() < b.ratio(); });
  const Minute& middle = agent_minutes[agent_minutes.size() / 2];
  std::printf("minutes=%zu\nown_ms=%.3f\nown_ms_each=%s\n", agent_ms.size(), median(agent_ms),
              listed(agent_ms, "%.2f").c_str());
  std::printf("floor_ms=%.3f\nfloor_ms_each=%s\nratio_to_floor=%.3f\n", median(floor_ms),
              listed(floor_ms, "%.2f").c_str(), median(agent_ms) / median(floor_ms));
  std::sort(ratios.begin(), ratios.end());
  std::printf("window_s=%.1f\nheartbeats=%ld\nreports=%ld\nother_requests=%lld\n", middle.window_s,
              middle.heartbeats, middle.reports, middle.other_requests);
  std::printf("dates=%ld\ndate_ms=%.3f\ndates_ms=%.3f\nratio_to_dates=%.3f\nratios=%s\n",
              middle.dates, middle.dates_ms / static_cast<double>(middle.dates), middle.dates_ms,
              middle.ratio(), listed(ratios, "%.3f").c_str());
  return 0;
}

}  // namespace veltra::bench
