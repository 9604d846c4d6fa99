#include "children.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltra::bench {
namespace {

double seconds_of(const rusage& usage) {
  const auto value = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return value(usage.ru_utime) + value(usage.ru_stime);
}

}  // namespace

// A child's time is added only once it has been waited for; one still running counts nothing yet.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return seconds_of(usage);
}

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return seconds_of(usage);
}

std::optional<ProcessCpu> process_cpu(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(file, text)) return std::nullopt;
  // The command name may hold spaces; the fields after it do not.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so field n of stat is values[n - 3]: utime,
  // field 14, is values[11].
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  // Fields 14-17 of stat (utime, stime, cutime, cstime); field 3 is values[0].
  if (values.size() < 15) return std::nullopt;
  // The kernel counts in clock ticks: at 100 per second, 250 user and 50 system ticks make 3.0 s.
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessCpu cpu;
  cpu.own = (std::stod(values[11]) + std::stod(values[12])) * tick;
  cpu.children = (std::stod(values[13]) + std::stod(values[14])) * tick;
  return cpu;
}

std::optional<Memory> memory_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!file) return std::nullopt;
  Memory memory;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string name;
    long kib = 0;
    // Lines without a number in second place, such as the address range at the top, are skipped.
    if (!(fields >> name >> kib)) continue;
    if (name == "Rss:") memory.rss_kib = kib;
    // Summed over two lines: 40 KiB clean and 100 KiB dirty give 140.
    if (name == "Private_Clean:" || name == "Private_Dirty:") memory.private_kib += kib;
    if (name == "Private_Dirty:") memory.private_dirty_kib = kib;
  }
  return memory;
}

}  // namespace veltra::bench
