/*
 * Gives the calling thread its own mount namespace and bind-mounts paths over others there; off
 * Linux it only returns the reason it cannot.
 */
#include "kit/private_mounts.hpp"

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>

namespace veltra::test {

std::optional<std::string> enter_private_mounts(
    const std::vector<std::pair<std::string, std::string>>& binds) {
#if !defined(__linux__)
  (void)binds;
  return "a private mount namespace needs Linux";
#else
  const auto failed = [](const std::string& step) { return step + ": " + std::strerror(errno); };
  if (::unshare(CLONE_NEWNS) != 0) return failed("unshare a mount namespace");
  // A new namespace inherits shared propagation, so without this step the binds below could spread
  // to the machine's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("make private /");
  }
  for (const auto& [source, target] : binds) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return failed("bind over " + target);
    }
  }
  return std::nullopt;
#endif
}

}  // namespace veltra::test
