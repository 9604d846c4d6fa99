// The measurements of veltra-bench, one function per subcommand. Each prints
// its figures as "name=value" lines on standard output (bench/run reads them)
// and returns the process exit status: 0 when it measured, 1 when something
// it needed failed, with the reason on standard error. Each runs on the main
// thread and starts whatever threads and processes it needs itself.
#pragma once

#include <map>
#include <string>

#include "bench_server.hpp"
#include "kit/temp_dir.hpp"

namespace veltra::bench {

using test::TempDir;

/// "--name value" pairs from the command line, and the transport they chose
/// ("--scheme http|https", "--connections kept|new").
class Options {
 public:
  Options(std::map<std::string, std::string> values, Transport transport)
      : values_(std::move(values)), transport_(std::move(transport)) {}
  /// The value of --name, or `fallback` when it was not given.
  std::string text(const std::string& name, const std::string& fallback = "") const;
  long number(const std::string& name, long fallback) const;
  const Transport& transport() const { return transport_; }

 private:
  std::map<std::string, std::string> values_;
  Transport transport_;
};

// The resident agent, started as a child with the benchmark server
// (agent_measures.cpp).
int measure_cycles(const Options& options);
int measure_memory(const Options& options);
int measure_startup(const Options& options);
// The same, against its own server with the largest replies (large_replies.cpp).
int measure_large_replies(const Options& options);

// The process runner: per date run in this process, and a real minute of
// the shipped agent (runner_measures.cpp).
int measure_date_runs(const Options& options);
int measure_minute(const Options& options);

// Without the agent process (local_measures.cpp).
int measure_logger(const Options& options);
int measure_driver(const Options& options);

}  // namespace veltra::bench
