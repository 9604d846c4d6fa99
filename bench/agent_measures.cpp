// The resident agent measured from outside: started as a child with its own
// HOME, a config.json that points it at the benchmark server and, for the
// cycle and memory figures, the sleep preload whose rule "heartbeat"
// shortens its 30 s waits. CPU and memory are read from /proc while it runs.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "agent_home.hpp"
#include "baselines.hpp"
#include "bench_server.hpp"
#include "children.hpp"
#include "kit/agent_log.hpp"
#include "measures.hpp"

namespace veltra::bench {
namespace {

using std::chrono::milliseconds;
constexpr milliseconds kDeadline{300'000};

/// The agent and the server it talks to.
class AgentUnderTest {
 public:
  /// Starts the agent; `preload` empty runs it as shipped, else with the
  /// sleep preload's "heartbeat" rule making its 30 s waits `heartbeat_sleep_us` long.
  /// A `libcurl` folder is put first on the agent's LD_LIBRARY_PATH, so that
  /// it loads the libcurl.so.4 there.
  AgentUnderTest(const std::string& agent, const std::string& preload, const Transport& transport,
                 long heartbeat_sleep_us = 1000, const std::string& libcurl = "")
      : server_(transport), home_(server_.base_url()) {
    std::vector<std::string> changes;
    if (!preload.empty()) {
      changes.push_back("LD_PRELOAD=" + preload);
      changes.push_back("VELTRA_SLEEP_RULE=heartbeat=" + std::to_string(heartbeat_sleep_us));
    }
    if (!libcurl.empty()) changes.push_back("LD_LIBRARY_PATH=" + libcurl);
    started_ = Clock::now();
    running_ = home_.start({agent}, changes);
  }

  bool running() const { return running_ && server_.port() > 0; }
  pid_t pid() const { return home_.child().pid(); }
  const BenchServer& server() const { return server_; }
  Clock::time_point started() const { return started_; }
  bool stop() { return home_.child().stop().has_value(); }
  bool pause() { return home_.child().pause(); }
  bool resume() { return home_.child().resume(); }

  const AgentHome& home() const { return home_; }
  /// Lines written to the log so far.
  long log_lines() const {
    return static_cast<long>(test::count_of(test::log_text(home_.log_dir()), "\n"));
  }

 private:
  BenchServer server_;
  AgentHome home_;  // after the server: the agent is ended before the server goes
  Clock::time_point started_;
  bool running_ = false;
};

/// The state of a running agent at one moment.
struct Sample {
  Counts counts;
  ProcessCpu cpu;
  long log_lines = 0;
  Clock::time_point at;
};

/// The agent's heartbeat cycles and the baselines, added up over the rounds.
struct Totals {
  double cycles = 0;
  double cpu_seconds = 0;
  double own_cpu_seconds = 0;  // the agent's threads, without its children
  double wall_seconds = 0;
  long dates_started = 0;  // by the agent: one per log line and per body timestamp
  Counts counts;           // what the server answered in the agent's windows
  double date_cpu_seconds = 0;
  long dates = 0;
  double scripted_cpu_seconds = 0;
  long scripted_cycles = 0;

  void add(const Sample& first, const Sample& last) {
    const long reports = last.counts.reports - first.counts.reports;
    const long heartbeats = last.counts.heartbeats - first.counts.heartbeats;
    cycles += static_cast<double>(reports);
    cpu_seconds += last.cpu.total() - first.cpu.total();
    own_cpu_seconds += last.cpu.own - first.cpu.own;
    wall_seconds += std::chrono::duration<double>(last.at - first.at).count();
    dates_started += (last.log_lines - first.log_lines) + heartbeats + 2 * reports;
    counts.heartbeats += heartbeats;
    counts.reports += reports;
    counts.others += last.counts.others - first.counts.others;
  }

  void print() const {
    const double cycle_ms = cpu_seconds * 1e3 / cycles;
    const double date_ms = date_cpu_seconds * 1e3 / static_cast<double>(dates);
    const double dates_per_cycle = static_cast<double>(dates_started) / cycles;
    const double scripted_ms = scripted_cpu_seconds * 1e3 / static_cast<double>(scripted_cycles);
    std::printf("cycles=%.0f\nheartbeats=%lld\nother_requests=%lld\n", cycles,
                static_cast<long long>(counts.heartbeats), static_cast<long long>(counts.others));
    std::printf("cpu_ms_per_cycle=%.3f\nown_ms_per_cycle=%.3f\nwall_ms_per_cycle=%.3f\n", cycle_ms,
                own_cpu_seconds * 1e3 / cycles, wall_seconds * 1e3 / cycles);
    std::printf("dates_per_cycle=%.3f\ndate_cpu_ms=%.3f\ndates_measured=%ld\n", dates_per_cycle,
                date_ms, dates);
    std::printf("date_processes_ms_per_cycle=%.3f\n", date_ms * dates_per_cycle);
    std::printf("scripted_cycles=%ld\nscripted_ms_per_cycle=%.3f\n", scripted_cycles, scripted_ms);
    std::printf("ratio_to_scripted=%.3f\nratio_to_dates=%.3f\n", cycle_ms / scripted_ms,
                cycle_ms / (date_ms * dates_per_cycle));
  }
};

std::optional<Sample> sample(const AgentUnderTest& agent) {
  Sample result;
  result.at = Clock::now();
  result.counts = agent.server().counts();
  const std::optional<ProcessCpu> cpu = process_cpu(agent.pid());
  if (!cpu) return std::nullopt;
  result.cpu = *cpu;
  result.log_lines = agent.log_lines();
  return result;
}

bool wait_for_cycles(const AgentUnderTest& agent, long cycles) {
  if (agent.server().wait_for_reports(cycles, kDeadline)) return true;
  std::fprintf(stderr, "veltra-bench: the agent did not reach %ld cycles\n", cycles);
  return false;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

// Rounds of three parts, so that the three figures see the same state of the
// machine: the agent runs its heartbeat cycles, then it is stopped
// (SIGSTOP) while this process starts dates with the environment that the
// agent's children get and runs the scripted cycle, then it goes on (SIGCONT).
int measure_cycles(const Options& options) {
  const long rounds = std::max(1L, options.number("rounds", 5));
  const long per_round = std::max(1L, options.number("cycles", 500) / rounds);
  const long dates_per_round = std::max(1L, options.number("dates", 100) / rounds);
  const long scripted_per_round = std::max(1L, options.number("scripted", 100) / rounds);
  const std::string preload = options.text("preload");
  AgentUnderTest agent(options.text("agent"), preload, options.transport(), 0,
                       options.text("libcurl"));
  // The preload leaves the agent's environment as it loads.
  const std::vector<std::string> date_env = test::environment_with({});
  if (!agent.running() || !wait_for_cycles(agent, options.number("warmup", 50))) return 1;

  Totals totals;
  for (long round = 0; round < rounds; ++round) {
    const std::optional<Sample> first = sample(agent);
    if (!first || !wait_for_cycles(agent, first->counts.reports + per_round)) return 1;
    const std::optional<Sample> last = sample(agent);
    if (!last || !agent.pause()) return 1;
    const std::optional<double> dates = date_cpu_seconds(dates_per_round, date_env);
    const std::optional<double> script =
        scripted_cpu_seconds(options.text("script"), scripted_per_round, options.transport());
    if (!dates || !script || !agent.resume()) return 1;
    totals.add(*first, *last);
    totals.date_cpu_seconds += *dates;
    totals.dates += dates_per_round;
    totals.scripted_cpu_seconds += *script;
    totals.scripted_cycles += scripted_per_round;
  }
  if (!agent.stop()) return 1;
  totals.print();
  return 0;
}

// Samples once every worker has run (the first cycle, the update worker's
// first check, and the policy worker's first run, 10 s after the start) and
// then in `samples` steps up to `cycles` more, so that a steady climb shows
// apart from the one-time step of a worker's first run: its stack and its
// share of the heap.
//
// The preload's rule cuts every 30 s wait short, and so the update worker's
// first one too: its first check runs beside the first heartbeat.
int measure_memory(const Options& options) {
  const long cycles = std::max(1L, options.number("cycles", 3000));
  const long steps = std::max(1L, options.number("samples", 6));
  AgentUnderTest agent(options.text("agent"), options.text("preload"), options.transport());
  if (!agent.running() || !wait_for_cycles(agent, 1) ||
      !agent.home().wait_for_lines({"[更新] 检查完成", "[白名单] 拉取成功"}, kDeadline)) {
    return 1;
  }
  const long first_cycles = static_cast<long>(agent.server().counts().reports);
  const std::optional<Memory> start = memory_of(agent.pid());
  if (!start) return 1;
  std::printf("private_kib_start=%ld\nprivate_dirty_kib_start=%ld\nrss_kib_start=%ld\n",
              start->private_kib, start->private_dirty_kib, start->rss_kib);
  std::optional<Memory> end;
  for (long step = 1; step <= steps; ++step) {
    const long done = cycles * step / steps;
    if (!wait_for_cycles(agent, first_cycles + done)) return 1;
    end = memory_of(agent.pid());
    if (!end) return 1;
    std::printf("private_kib_after_%ld=%ld\nprivate_dirty_kib_after_%ld=%ld\n", done,
                end->private_kib, done, end->private_dirty_kib);
  }
  if (!agent.stop()) return 1;
  std::printf("cycles=%ld\nprivate_kib_end=%ld\nrss_kib_end=%ld\n", cycles, end->private_kib,
              end->rss_kib);
  std::printf("private_dirty_kib_end=%ld\n", end->private_dirty_kib);
  std::printf("private_growth_kib=%ld\n", end->private_kib - start->private_kib);
  return 0;
}

// Alternates agent starts with runs of its tools alone, so that both medians
// see the same state of the machine.
int measure_startup(const Options& options) {
  const long runs = std::max(1L, options.number("runs", 15));
  const std::vector<std::string> env = test::environment_with({});
  std::vector<double> starts;
  std::vector<double> tools;
  for (long run = 0; run < runs; ++run) {
    AgentUnderTest agent(options.text("agent"), "", options.transport());
    if (!agent.running() || !wait_for_cycles(agent, 1)) return 1;
    const std::optional<Clock::time_point> first = agent.server().first_heartbeat();
    if (!first || !agent.stop()) return 1;
    starts.push_back(ms_between(agent.started(), *first));
    const Clock::time_point tools_started = Clock::now();
    if (!run_startup_tools(env)) return 1;
    tools.push_back(ms_between(tools_started, Clock::now()));
  }
  std::printf("runs=%ld\nmedian_ms=%.3f\nmin_ms=%.3f\n", runs, median(starts),
              *std::min_element(starts.begin(), starts.end()));
  std::printf("tools_median_ms=%.3f\ntools_min_ms=%.3f\n", median(tools),
              *std::min_element(tools.begin(), tools.end()));
  std::printf("ratio_to_tools=%.3f\n", median(starts) / median(tools));
  return 0;
}

}  // namespace veltra::bench
