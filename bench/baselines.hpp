// The work that the agent's figures are compared with, done without the
// agent: the date processes it must start, the tool runs of its start-up, and
// the heartbeat cycle as a shell script with date and curl. Programs are
// found through this process's PATH. Safe from any thread; failures come back
// as empty optionals.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bench_server.hpp"

namespace veltra::bench {

/// Starts `count` dates as the agent does ("date +%Y-%m-%d %H:%M:%S", output
/// read through a pipe) with environment `env`; their CPU seconds together.
std::optional<double> date_cpu_seconds(long count, const std::vector<std::string>& env);

/// Runs the children that start-up runs before the first heartbeat reaches
/// the server, in the agent's order: sw_vers, ioreg, ipconfig and ifconfig
/// (en1 only when en0 gives nothing), then date for the two start lines and
/// for the heartbeat body. False when one of them failed.
bool run_startup_tools(const std::vector<std::string>& env);

/// Runs `script` (bench/scripted_cycle.sh) for `cycles` cycles against a
/// server of its own; the CPU seconds of bash and everything it started, or
/// nothing when a cycle failed.
std::optional<double> scripted_cpu_seconds(const std::string& script, long cycles,
                                           const Transport& transport);

}  // namespace veltra::bench
