// veltra-bench: the measuring helper of bench/run. "veltra-bench COMMAND
// [--name value]...", one command per figure; see usage() below.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "measures.hpp"

namespace {

using veltra::bench::Options;
using veltra::bench::Transport;

// One row of the command table: `name` is compared with the first argument, the result of `run`
// becomes the exit status, and `summary` is printed by usage().
struct Command {
  const char* name;
  int (*run)(const Options&);
  const char* summary;
};

constexpr Command kCommands[] = {
    {"cycles", veltra::bench::measure_cycles,
     "--agent A --preload P --script S [--cycles N] [--rounds N] [--dates N] [--scripted N] "
     "[--libcurl DIR]: CPU per heartbeat cycle beside its dates and the scripted cycle; the "
     "agent loads DIR/libcurl.so.4 when given"},
    {"memory", veltra::bench::measure_memory,
     "--agent A --preload P [--cycles N] [--samples N]: private memory and RSS"},
    {"startup", veltra::bench::measure_startup,
     "--agent A [--runs N]: exec to first heartbeat, beside the tool runs of start-up"},
    {"large-replies", veltra::bench::measure_large_replies,
     "--agent A [--settle S]: peak and retained memory when every reply is as large as allowed"},
    {"date-runs", veltra::bench::measure_date_runs,
     "[--runs N] [--rounds N]: own and child CPU per date run, run_captured beside a plain spawn"},
    {"minute", veltra::bench::measure_minute,
     "--agent A --floor F [--cycles N] [--minutes N] [--at-once K]: the shipped agent's own "
     "CPU after start-up against the floor program's for the same work, and against its dates "
     "(medians of N minutes each, the agent's and the floor's side by side, their work taking "
     "turns; K pairs at a time, at most 3)"},
    {"logger", veltra::bench::measure_logger,
     "[--threads T] [--lines N] [--rounds N]: Logger lines per second beside dates per second"},
    {"driver", veltra::bench::measure_driver,
     "[--cycles N]: in-process Communicator::heartbeat loop"},
};

/// The transport that --scheme and --connections name; for HTTPS, the
/// benchmark's certificate authority, trusted from here on.
std::optional<Transport> transport_from(std::map<std::string, std::string>& values) {
  // operator[] adds an empty value for a name that was not given. An absent --connections
  // therefore differs from "new" and keeps connections alive, and an absent --scheme leaves `tls`
  // unset. Both names are then present in the map that main() hands to Options, so Options::text()
  // returns the empty value for them, not its fallback.
  Transport transport;
  transport.keep_alive = values["connections"] != "new";
  if (values["scheme"] == "https") {
    auto made = veltra::bench::BenchTls::make();
    if (auto* failure = std::get_if<std::string>(&made)) {
      std::fprintf(stderr, "veltra-bench: no HTTPS here: %s\n", failure->c_str());
      return std::nullopt;
    }
    // The failure text was ruled out above, so the variant holds its first alternative here.
    transport.tls = std::get<0>(std::move(made));
  }
  return transport;
}

// Returns 2, so that a wrong command line can be told from a failed measurement, which gives 1.
int usage() {
  std::fputs(
      "usage: veltra-bench COMMAND [--scheme http|https] [--connections kept|new] "
      "[--name value]...\n",
      stderr);
  for (const Command& command : kCommands) {
    std::fprintf(stderr, "  %-14s %s\n", command.name, command.summary);
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::map<std::string, std::string> values;
  // Takes two arguments at a time and stops before a last name without a value. A name given twice
  // keeps its later value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name(argv[i]);
    if (!name.starts_with("--")) return usage();
    values[std::string(name.substr(2))] = argv[i + 1];
  }
  // Program, command and whole pairs make an even count: "cycles --agent A" has argc 4, while
  // "cycles --agent" has 3 and is refused.
  if (argc % 2 != 0) return usage();
  // With the signal ignored, writing to a connection the other side has closed fails with an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before curl or any thread starts: the trusted roots change under them.
  std::optional<Transport> transport = transport_from(values);
  if (!transport) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const Command& command : kCommands) {
    if (std::string_view(argv[1]) != command.name) continue;
    // The test kit throws when it cannot make a folder or a certificate.
    try {
      // Moving out of both is fine inside the loop because this iteration always returns. The
      // temporary Options lives until the command has finished, so the command may hold references
      // into it.
      return command.run(Options(std::move(values), std::move(*transport)));
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "veltra-bench: %s\n", failure.what());
      return 1;
    }
  }
  // Reached only when no row matched the command name.
  return usage();
}

namespace veltra::bench {

// The fallback is for a missing name only; a value given as empty text is returned as it is.
std::string Options::text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

// Text that does not start with a number gives 0, not the fallback, and "12x" gives 12. Callers
// that need at least one round or cycle raise the result themselves, as measure_driver() does with
// std::max(1L, ...).
long Options::number(const std::string& name, long fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
}

}  // namespace veltra::bench
