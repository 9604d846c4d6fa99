#include "baselines.hpp"

#include <cstdio>
#include <utility>

#include "bench_server.hpp"
#include "children.hpp"
#include "kit/child.hpp"
#include "machine/machine_info.hpp"

namespace veltra::bench {
namespace {

const std::vector<std::string> kDate = {"date", "+%Y-%m-%d %H:%M:%S"};

/// Runs `argv` as the agent runs a tool: its standard error on the null
/// device, its output read through a pipe. The output, or nothing when the
/// program could not start or exited non-zero.
std::optional<std::string> output_of(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env) {
  std::optional<test::Ran> ran = test::run_to_end(argv, env, false);
  if (!ran || ran->code != 0) return std::nullopt;
  return std::move(ran->out);
}

/// Runs `argv` and says whether its output holds `needle`.
bool output_holds(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& needle) {
  const std::optional<std::string> out = output_of(argv, env);
  return out && out->find(needle) != std::string::npos;
}

}  // namespace

std::optional<double> date_cpu_seconds(long count, const std::vector<std::string>& env) {
  const double before = children_cpu_seconds();
  for (long i = 0; i < count; ++i) {
    if (!output_of(kDate, env)) return std::nullopt;
  }
  return children_cpu_seconds() - before;
}

bool run_startup_tools(const std::vector<std::string>& env) {
  bool ok = output_of({"sw_vers", "-productVersion"}, env).has_value();
  ok &= output_of({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, env).has_value();
  if (!output_holds({"ipconfig", "getifaddr", "en0"}, env, ".")) {
    output_of({"ipconfig", "getifaddr", "en1"}, env);
  }
  if (!output_holds({"ifconfig", "en0"}, env, "ether ")) output_of({"ifconfig", "en1"}, env);
  for (int i = 0; i < 3; ++i) ok &= output_of(kDate, env).has_value();
  return ok;
}

std::optional<double> scripted_cpu_seconds(const std::string& script, long cycles,
                                           const Transport& transport) {
  static const MachineInfo machine = collect();
  BenchServer server(transport);
  const std::vector<std::string> env = test::environment_with({
      "BENCH_DEVICE_ID=" + machine.device_id,
      "BENCH_HOSTNAME=" + machine.hostname,
      "BENCH_IP=" + machine.ip,
      "BENCH_MAC=" + machine.mac,
  });
  std::optional<test::Child> bash =
      test::Child::start({"bash", script, server.base_url(), std::to_string(cycles)}, env);
  const std::optional<test::Exit> exit = bash ? bash->wait() : std::nullopt;
  const std::optional<double> cpu =
      exit && exit->code == 0 ? std::optional(exit->cpu_seconds) : std::nullopt;
  const Counts counts = server.counts();
  if (!cpu || counts.heartbeats != cycles || counts.reports != cycles) {
    std::fprintf(stderr, "veltra-bench: the script did not finish its %ld cycles\n", cycles);
    return std::nullopt;
  }
  return cpu;
}

}  // namespace veltra::bench
