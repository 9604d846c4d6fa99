// The agent's log as the benchmarks read it: the files of its log folder,
// read whole each time, as they are small over a benchmark's run.
//
// Thread safety: both functions may be called from several threads at once.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>

namespace veltra::bench {

/// The text of every file in `log_dir`; empty while there is none.
std::string log_text(const std::string& log_dir);

/// Waits until every one of `lines` stands in the log; false, with the
/// reason on standard error, when `deadline` passed first.
bool wait_for_lines(const std::string& log_dir, std::initializer_list<const char*> lines,
                    std::chrono::milliseconds deadline);

}  // namespace veltra::bench
