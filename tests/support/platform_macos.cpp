// support/platform.hpp on macOS: what it lacks, and why.
#include <malloc/malloc.h>

#include "support/platform.hpp"

namespace veltra::test {

std::optional<std::string> missing(LinuxOnly what) {
  switch (what) {
    case LinuxOnly::kProc:
      return "reads a process's descriptors, signal mask or memory from /proc, which only Linux "
             "has";
    case LinuxOnly::kFastClock:
      // macOS binds each call to the library it was linked against, so a
      // library preloaded with DYLD_INSERT_LIBRARIES cannot replace it.
      return "needs the fast clock, a preloaded library that only Linux lets replace nanosleep";
  }
  return "needs Linux";
}

size_t heap_in_use() {
  malloc_statistics_t heap{};
  ::malloc_zone_statistics(nullptr, &heap);  // every zone
  return heap.size_in_use;
}

std::optional<std::string> mount_tmpfs(const std::string&, const std::string&) {
  return "mounts a tmpfs, which only Linux has";
}

void unmount(const std::string&) {}

}  // namespace veltra::test
