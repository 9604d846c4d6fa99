// kit/private_mounts.hpp on macOS, which has no mount namespaces.
#include "kit/private_mounts.hpp"

namespace veltra::test {

namespace {
constexpr const char* kNoNamespaces = "a private mount namespace needs Linux";
}  // namespace

std::optional<std::string> private_mounts_unavailable() {
  return kNoNamespaces;
}

std::optional<std::string> enter_private_mounts(
    const std::vector<std::pair<std::string, std::string>>&) {
  return kNoNamespaces;
}

}  // namespace veltra::test
