// support/platform.hpp on Linux, which has all of it.
#include <malloc.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "support/platform.hpp"

namespace veltra::test {

std::optional<std::string> missing(LinuxOnly) {
  return std::nullopt;
}

size_t heap_in_use() {
  const struct mallinfo2 heap = ::mallinfo2();
  return heap.uordblks + heap.hblkhd;  // small blocks in use, and mapped ones
}

std::optional<std::string> mount_tmpfs(const std::string& folder, const std::string& size) {
  const std::string options = "size=" + size;
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0) return std::nullopt;
  return "cannot mount a tmpfs over " + folder + " (" + std::strerror(errno) +
         "): this test needs root or CAP_SYS_ADMIN";
}

void unmount(const std::string& folder) {
  if (::umount2(folder.c_str(), 0) != 0) ::umount2(folder.c_str(), MNT_DETACH);
}

}  // namespace veltra::test
