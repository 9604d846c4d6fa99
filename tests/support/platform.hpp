// What some tests need from the system, one function each, given by
// platform_linux.cpp or platform_macos.cpp (CMake builds one of the two).
// heap_in_use() is on both; the rest only Linux has, platform_macos.cpp says
// why it is missing, and a test that needs it skips with that reason there:
//
//   VELTRA_SKIP_WITHOUT(kProc);
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

namespace veltra::test {

/// What only Linux gives the tests.
enum class LinuxOnly {
  kProc,       // /proc: a process's open descriptors, signal mask and memory
  kFastClock,  // a preloaded library that shortens the agent's sleeps (agent_environment)
};

/// Why this system lacks `what`, or nothing when it has it.
std::optional<std::string> missing(LinuxOnly what);

/// The bytes that this process's malloc hands out at present, in every
/// thread's arena (or zone): what a leak or a cache without bound grows,
/// counted to the byte. Unlike the resident size, it does not depend on
/// which pages of an arena or a thread's stack the scheduler happened to
/// let a thread touch first.
size_t heap_in_use();

/// Mounts a tmpfs of `size` ("64k", as mount(8) takes it) over `folder`.
/// Nothing when done; otherwise why not, for the test to skip with: it
/// needs Linux, and root or CAP_SYS_ADMIN.
std::optional<std::string> mount_tmpfs(const std::string& folder, const std::string& size);

/// Unmounts what mount_tmpfs() put over `folder`; lazily when it is busy.
void unmount(const std::string& folder);

}  // namespace veltra::test

/// Skips the calling test, saying why, where this system lacks `what` (a
/// LinuxOnly value named without its type).
#define VELTRA_SKIP_WITHOUT(what)                                   \
  if (const std::optional<std::string> veltra_missing_ =            \
          ::veltra::test::missing(::veltra::test::LinuxOnly::what); \
      !veltra_missing_) {                                           \
  } else                                                            \
    GTEST_SKIP() << *veltra_missing_
