// The measurements that run no agent process: the Logger under contention
// beside date processes from as many threads, and an in-process heartbeat
// loop.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "baselines.hpp"
#include "bench_server.hpp"
#include "children.hpp"
#include "comm/communicator.hpp"
#include "config/config.hpp"
#include "kit/agent_log.hpp"
#include "kit/child.hpp"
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
  // Starting and joining the threads counts in the time, which ends when the slowest one is done.
  // Each thread gets its own copy of `body`; what a lambda captured by reference stays shared, and
  // outlives the threads because all are joined before the return.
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
  std::istringstream log(test::log_text(log_dir));
  for (std::string line; std::getline(log, line);) {
    std::smatch match;
    if (!std::regex_match(line, match, kLine) ||
        !seen.emplace(std::stol(match[1]), std::stol(match[2])).second) {
      ++bad;
    }
  }
  const long whole = static_cast<long>(seen.size());
  return {whole, bad + (threads * lines - whole)};
}

}  // namespace

// Alternates rounds of Logger lines with rounds of dates started from the
// same number of threads, so that both rates see the same state of the
// machine.
int measure_logger(const Options& options) {
  const long threads = std::max(1L, options.number("threads", 4));
  const long lines = std::max(1L, options.number("lines", 1000));
  const long rounds = std::max(1L, options.number("rounds", 4));
  const long per_round = std::max(1L, lines / rounds);
  const std::vector<std::string> env = test::environment_with({});
  const TempDir dir;
  const std::string log_dir = dir.path() + "/Logs";
  double logger_seconds = 0;
  double date_seconds = 0;
  std::atomic<bool> dates_ok = true;
  {
    Logger logger(log_dir);
    for (long round = 0; round < rounds; ++round) {
      logger_seconds += on_threads(threads, [&](long thread) {
        for (long line = round * per_round; line < (round + 1) * per_round; ++line) {
          logger.log(LogLevel::kInfo, "bench thread=" + std::to_string(thread) + " line=" +
                                          std::to_string(line) + " " + std::string(48, 'x'));
        }
      });
      date_seconds += on_threads(threads, [&](long) {
        if (!date_cpu_seconds(per_round, env)) dates_ok = false;
      });
    }
  }
  if (!dates_ok) return 1;
  const long total = threads * per_round * rounds;
  const auto [whole, bad] = check_log(log_dir, threads, per_round * rounds);
  const double logger_rate = total / logger_seconds;
  const double date_rate = total / date_seconds;
  std::printf("threads=%ld\nlines=%ld\nwhole_lines=%ld\nbad_or_missing=%ld\n", threads, total,
              whole, bad);
  std::printf("per_second=%.1f\ndates_per_second=%.1f\nratio_to_dates=%.3f\n", logger_rate,
              date_rate, logger_rate / date_rate);
  return bad == 0 ? 0 : 1;
}

int measure_driver(const Options& options) {
  const long warmup = 20;
  const long cycles = std::max(1L, options.number("cycles", 500));
  BenchServer server(options.transport());
  const TempDir dir;
  Config config;
  config.server_url = server.base_url();
  config.log_dir = dir.path() + "/Logs";
  auto shared_config = std::make_shared<const Config>(config);
  Communicator comm(shared_config, std::make_shared<Logger>(config.log_dir),
                    std::make_shared<const MachineInfo>(collect()));
  // These run before the first CPU readings, so what only the earliest heartbeats cost stays out
  // of the figures.
  for (long i = 0; i < warmup; ++i) comm.heartbeat();
  const double self_before = thread_cpu_seconds();
  const double children_before = children_cpu_seconds();
  for (long i = 0; i < cycles; ++i) comm.heartbeat();
  const double self = thread_cpu_seconds() - self_before;
  const double children = children_cpu_seconds() - children_before;
  // The server has counted the warm-up too, so by default it must have seen 20 + 500 = 520
  // reports.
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
