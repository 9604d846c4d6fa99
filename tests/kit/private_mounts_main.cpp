// veltra-private-mounts: runs a program in a mount namespace of its own in
// which some files or folders are replaced by others (kit/private_mounts.hpp),
// leaving the rest of the machine untouched. Tests use it to make the agent
// trust a test CA (see kit/test_ca.hpp).
//
//   veltra-private-mounts SOURCE TARGET [SOURCE TARGET ...] -- [PROGRAM [ARG ...]]
//
// Once the mounts are made it replaces itself with PROGRAM (a path; no PATH
// search), which keeps the environment, the descriptors and the process id.
// With no PROGRAM it exits 0 once the mounts are made: a check that they can
// be made here.
//
// Exit status: 2 for a wrong command line, 125 when the namespace or a mount
// cannot be made, 127 when PROGRAM cannot be started; each with one line on
// standard error naming the step and the system's reason. No shell, no
// threads, nothing opened.
#include <cstdio>
#include <cstring>

#include "kit/launcher.hpp"
#include "kit/private_mounts.hpp"

using namespace veltra::test::launcher;

int main(int argc, char** argv) {
  int separator = 1;
  while (separator < argc && std::strcmp(argv[separator], "--") != 0) ++separator;
  if (separator == argc || (separator - 1) % 2 != 0) {
    std::fprintf(stderr,
                 "usage: veltra-private-mounts SOURCE TARGET [SOURCE TARGET ...] -- "
                 "[PROGRAM [ARG ...]]\n");
    return kUsage;
  }
  std::vector<std::pair<std::string, std::string>> binds;
  for (int i = 1; i < separator; i += 2) binds.emplace_back(argv[i], argv[i + 1]);
  if (const auto failure = veltra::test::enter_private_mounts(binds)) {
    std::fprintf(stderr, "veltra-private-mounts: %s\n", failure->c_str());
    return kSetupFailed;
  }
  char** program = argv + separator + 1;
  if (*program == nullptr) return 0;
  return become("veltra-private-mounts", program);
}
