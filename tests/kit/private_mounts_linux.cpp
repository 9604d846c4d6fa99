// kit/private_mounts.hpp on Linux: a mount namespace of its own.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "kit/private_mounts.hpp"

namespace veltra::test {

std::optional<std::string> private_mounts_unavailable() {
  return std::nullopt;
}

std::optional<std::string> enter_private_mounts(
    const std::vector<std::pair<std::string, std::string>>& binds) {
  // Reads errno when called, so it has to run right after the failing system call.
  const auto failed = [](const std::string& step) { return step + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare a mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("make private /");
  }
  // Binds apply in order, so a later pair resolves its paths with the earlier mounts in place. The
  // first failure returns at once and leaves the earlier ones mounted.
  for (const auto& [source, target] : binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return failed("bind over " + target);
    }
  }
  return std::nullopt;
}

}  // namespace veltra::test
