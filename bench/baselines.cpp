/*
 * Runs reference work as real child processes and measures what they cost. The dates' CPU time is
 * the growth of this process's total for waited-for children, while the script's comes from the
 * exit result of its own bash. The start-up tools are only run here, and their caller times them.
 * A failed date or script gives no figure rather than a partial one.
 */
#include "baselines.hpp"

#include <cstdio>

#include "bench_server.hpp"
#include "children.hpp"
#include "machine/machine_info.hpp"

namespace veltra::bench {
namespace {

const std::vector<std::string> kDate = {"date", "+%Y-%m-%d %H:%M:%S"};

/// Runs `argv` and says whether its output holds `needle`.
bool output_holds(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& needle) {
  const std::optional<std::string> out = run_plain(argv, env);
  return out && out->find(needle) != std::string::npos;
}

}  // namespace

// The total covers the whole process, so the difference is the dates' cost alone only while no
// other child is waited for in between.
std::optional<double> date_cpu_seconds(long count, const std::vector<std::string>& env) {
  const double before = children_cpu_seconds();
  for (long i = 0; i < count; ++i) {
    if (!run_plain(kDate, env)) return std::nullopt;
  }
  return children_cpu_seconds() - before;
}

// The &= does not short-circuit, so later tools still run after a failure. A failed en0 lookup
// counts as no match and leads to en1; neither changes the result.
bool run_startup_tools(const std::vector<std::string>& env) {
  bool ok = run_plain({"sw_vers", "-productVersion"}, env).has_value();
  ok &= run_plain({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, env).has_value();
  if (!output_holds({"ipconfig", "getifaddr", "en0"}, env, ".")) {
    run_plain({"ipconfig", "getifaddr", "en1"}, env);
  }
  if (!output_holds({"ifconfig", "en0"}, env, "ether ")) run_plain({"ifconfig", "en1"}, env);
  for (int i = 0; i < 3; ++i) ok &= run_plain(kDate, env).has_value();
  return ok;
}

std::optional<double> scripted_cpu_seconds(const std::string& script, long cycles,
                                           const Transport& transport) {
  // Static, so the machine's details are gathered on the first call only and reused in later
  // rounds.
  static const MachineInfo machine = collect();
  BenchServer server(transport);
  const std::vector<std::string> env = environment_with({
      "BENCH_DEVICE_ID=" + machine.device_id,
      "BENCH_HOSTNAME=" + machine.hostname,
      "BENCH_IP=" + machine.ip,
      "BENCH_MAC=" + machine.mac,
  });
  std::optional<Child> bash =
      Child::start({"bash", script, server.base_url(), std::to_string(cycles)}, env);
  const std::optional<test::Exit> exit = bash ? bash->wait() : std::nullopt;
  const std::optional<double> cpu =
      exit && exit->code == 0 ? std::optional(exit->cpu_seconds) : std::nullopt;
  const Counts counts = server.counts();
  // A zero exit is not enough: for 20 cycles this new server must have counted exactly 20
  // heartbeats and 20 reports.
  if (!cpu || counts.heartbeats != cycles || counts.reports != cycles) {
    std::fprintf(stderr, "veltra-bench: the script did not finish its %ld cycles\n", cycles);
    return std::nullopt;
  }
  return cpu;
}

}  // namespace veltra::bench
