// The measurements that run no agent process: date processes from several
// threads, the start-up's tool runs, the Logger under contention and an
// in-process heartbeat loop.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "bench_server.hpp"
#include "children.hpp"
#include "comm/communicator.hpp"
#include "config/config.hpp"
#include "logging/logger.hpp"
#include "machine/machine_info.hpp"
#include "measures.hpp"

namespace veltra::bench {
namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// Runs `body(thread)` on `threads` threads at once; the wall seconds taken.
template <typename Body>
double on_threads(long threads, Body body) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> running;
  for (long t = 0; t < threads; ++t) running.emplace_back(body, t);
  for (std::thread& thread : running) thread.join();
  return seconds_since(start);
}

/// The Logger's lines in `log_dir`, checked: how many are whole lines of the
/// expected form, each (thread, line) pair counted once.
std::pair<long, long> check_log(const std::string& log_dir, long threads, long lines) {
  static const std::regex kLine(
      R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[Info\] bench thread=(\d+) line=(\d+) x{48})");
  std::set<std::pair<long, long>> seen;
  long bad = 0;
  for (const auto& entry : std::filesystem::directory_iterator(log_dir)) {
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      std::smatch match;
      if (!std::regex_match(line, match, kLine) ||
          !seen.emplace(std::stol(match[1]), std::stol(match[2])).second) {
        ++bad;
      }
    }
  }
  const long whole = static_cast<long>(seen.size());
  return {whole, bad + (threads * lines - whole)};
}

}  // namespace

int measure_date_rate(const Options& options) {
  const long threads = std::max(1L, options.number("threads", 4));
  const long count = std::max(1L, options.number("count", 1000));
  const std::vector<std::string> env = environment_with({});
  bool ok = true;
  const double wall =
      on_threads(threads, [&](long) { ok &= date_cpu_seconds(count, env).has_value(); });
  if (!ok) return 1;
  std::printf("threads=%ld\ndates=%ld\nper_second=%.1f\n", threads, threads * count,
              threads * count / wall);
  return 0;
}

int measure_startup_tools(const Options& options) {
  const long runs = std::max(1L, options.number("runs", 15));
  const std::vector<std::string> env = environment_with({});
  std::vector<double> times;
  for (long run = 0; run < runs; ++run) {
    const Clock::time_point start = Clock::now();
    if (!run_startup_tools(env)) return 1;
    times.push_back(seconds_since(start) * 1e3);
  }
  std::sort(times.begin(), times.end());
  std::printf("runs=%ld\nmedian_ms=%.3f\nmin_ms=%.3f\n", runs, times[times.size() / 2],
              times.front());
  return 0;
}

int measure_logger(const Options& options) {
  const long threads = std::max(1L, options.number("threads", 4));
  const long lines = std::max(1L, options.number("lines", 1000));
  const TempDir dir;
  const std::string log_dir = dir.path() + "/Logs";
  double wall = 0;
  {
    Logger logger(log_dir);
    wall = on_threads(threads, [&](long thread) {
      for (long line = 0; line < lines; ++line) {
        logger.log("Info", "bench thread=" + std::to_string(thread) +
                               " line=" + std::to_string(line) + " " + std::string(48, 'x'));
      }
    });
  }
  const auto [whole, bad] = check_log(log_dir, threads, lines);
  std::printf("threads=%ld\nlines=%ld\nwhole_lines=%ld\nbad_or_missing=%ld\nper_second=%.1f\n",
              threads, threads * lines, whole, bad, threads * lines / wall);
  return bad == 0 ? 0 : 1;
}

int measure_driver(const Options& options) {
  const long warmup = 20;
  const long cycles = std::max(1L, options.number("cycles", 500));
  BenchServer server;
  const TempDir dir;
  Config config;
  config.server_url = server.base_url();
  config.log_dir = dir.path() + "/Logs";
  auto shared_config = std::make_shared<const Config>(config);
  Communicator comm(shared_config, std::make_shared<Logger>(config.log_dir),
                    std::make_shared<const MachineInfo>(collect()));
  for (long i = 0; i < warmup; ++i) comm.heartbeat();
  const double self_before = thread_cpu_seconds();
  const double children_before = children_cpu_seconds();
  for (long i = 0; i < cycles; ++i) comm.heartbeat();
  const double self = thread_cpu_seconds() - self_before;
  const double children = children_cpu_seconds() - children_before;
  if (server.counts().reports != warmup + cycles) {
    std::fprintf(stderr, "veltra-bench: not every heartbeat was answered with a report\n");
    return 1;
  }
  std::printf("cycles=%ld\ncpu_ms_per_cycle=%.3f\nown_ms_per_cycle=%.3f\n", cycles,
              (self + children) * 1e3 / cycles, self * 1e3 / cycles);
  std::printf("children_ms_per_cycle=%.3f\n", children * 1e3 / cycles);
  return 0;
}

}  // namespace veltra::bench
