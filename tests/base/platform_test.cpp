// The calls that differ between macOS and Linux (platform_linux.cpp or
// platform_macos.cpp, with platform_posix.cpp), used directly: the watch of
// a child and its descriptors (a pidfd polled beside them on Linux, a kqueue
// on macOS), the executable's path, pipes, the awake clock, the text of an
// error number, numbers in the "C" locale and the system's SHA-256.
#include "base/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/child.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits with `watch` until `seen` says yes, for at most 30 s; what the last
// wait saw.
template <typename Condition>
ChildWatch::Seen wait_for(ChildWatch& watch, Condition seen) {
  const auto deadline = Clock::now() + 30s;
  ChildWatch::Seen last;
  while (Clock::now() < deadline) {
    last = watch.wait(1000ms);
    if (seen(last)) break;
  }
  return last;
}

// Whether the child `pid` has ended and is not reaped yet, within 30 s.
bool ended_within_30s(pid_t pid) {
  const auto deadline = Clock::now() + 30s;
  for (; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
  }
  return false;
}

TEST(ChildWatch, SeesTheEndOfAChildHoweverItEnds) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool kill;
    bool ended_before_watched;  // a zombie already, which a kqueue refuses
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"ends at once", {"true"}, false, false, 0ms},
      {"ended before it is watched", {"true"}, false, true, 0ms},
      {"ends late", {"sleep", "0.3"}, false, false, 250ms},
      {"killed", {"sleep", "60"}, true, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    std::optional<test::Child> child = test::Child::start(c.args, test::environment_with({}));
    ASSERT_TRUE(child.has_value());
    ASSERT_GT(child->pid(), 0);
    if (c.ended_before_watched) {
      ASSERT_TRUE(ended_within_30s(child->pid()));
    }
    ChildWatch watch(child->pid(), {});
    ASSERT_TRUE(watch.usable());
    if (c.kill) ::kill(child->pid(), SIGKILL);
    const ChildWatch::Seen seen =
        wait_for(watch, [](const ChildWatch::Seen& s) { return s.child_ended; });
    EXPECT_TRUE(seen.child_ended);
    EXPECT_EQ(seen.readable, 0u);
    EXPECT_GE(Clock::now() - started, c.at_least);
    // Ended, not reaped: waitpid returns at once.
    int status = 0;
    EXPECT_EQ(::waitpid(child->pid(), &status, WNOHANG), child->pid());
  }
}

TEST(ChildWatch, AnUnrelatedDescriptorReadableFirstIsSeenAloneThenTheEnd) {
  const Result<std::array<int, 2>> pipe = open_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  const std::array<int, 2> fds = pipe.value();
  std::optional<test::Child> child =
      test::Child::start({"sleep", "60"}, test::environment_with({}));
  ASSERT_TRUE(child.has_value());
  ASSERT_GT(child->pid(), 0);
  const std::array<int, 2> watched = {-1, fds[0]};
  ChildWatch watch(child->pid(), watched);
  ASSERT_TRUE(watch.usable());
  EXPECT_EQ(watch.wait(0ms).readable, 0u);

  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  const ChildWatch::Seen data =
      wait_for(watch, [](const ChildWatch::Seen& s) { return s.readable != 0; });
  EXPECT_EQ(data.readable, 1u << 1);
  EXPECT_FALSE(data.child_ended);

  // Once forgotten, the descriptor no longer wakes the watch, though it still has data.
  watch.forget(1);
  EXPECT_EQ(watch.wait(0ms).readable, 0u);
  ::kill(child->pid(), SIGKILL);
  const ChildWatch::Seen end =
      wait_for(watch, [](const ChildWatch::Seen& s) { return s.child_ended; });
  EXPECT_TRUE(end.child_ended);
  EXPECT_EQ(end.readable, 0u);
  for (int fd : fds) ::close(fd);
}

// What an earlier watch on the same thread left behind does not reach a later
// one: the end of a child it watched, killed and reaped without that end being
// waited for, and a descriptor it watched that turns readable once it is gone.
TEST(ChildWatch, IsNotWokenByWhatAnEarlierWatchLeft) {
  const Result<std::array<int, 2>> pipe = open_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  const std::array<int, 2> fds = pipe.value();
  {
    std::optional<test::Child> earlier =
        test::Child::start({"sleep", "60"}, test::environment_with({}));
    ASSERT_TRUE(earlier.has_value());
    ASSERT_GT(earlier->pid(), 0);
    const std::array<int, 1> watched = {fds[0]};
    ChildWatch watch(earlier->pid(), watched);
    ASSERT_TRUE(watch.usable());
    EXPECT_EQ(watch.wait(0ms).readable, 0u);
    ::kill(earlier->pid(), SIGKILL);
    ASSERT_TRUE(ended_within_30s(earlier->pid()));
    ASSERT_TRUE(earlier->wait().has_value());
  }
  ASSERT_EQ(::write(fds[1], "x", 1), 1);

  std::optional<test::Child> child =
      test::Child::start({"sleep", "60"}, test::environment_with({}));
  ASSERT_TRUE(child.has_value());
  ASSERT_GT(child->pid(), 0);
  ChildWatch watch(child->pid(), {});
  ASSERT_TRUE(watch.usable());
  // 300 ms of waits of 100 ms: nothing is seen, and the waits do not spin.
  ChildWatch::Seen seen;
  int waits = 0;
  for (const auto end = Clock::now() + 300ms; Clock::now() < end; ++waits) {
    const ChildWatch::Seen once = watch.wait(100ms);
    seen.child_ended |= once.child_ended;
    seen.readable |= once.readable;
  }
  EXPECT_FALSE(seen.child_ended);
  EXPECT_EQ(seen.readable, 0u);
  EXPECT_LE(waits, 10);
  ::kill(child->pid(), SIGKILL);
  EXPECT_TRUE(wait_for(watch, [](const ChildWatch::Seen& s) { return s.child_ended; }).child_ended);
  for (const int fd : fds) ::close(fd);
}

TEST(Platform, TellsTheExecutablesOwnPath) {
  const std::optional<std::string> path = executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->front(), '/');
  EXPECT_EQ(std::filesystem::path(*path).filename(), "base_tests");
  EXPECT_EQ(std::filesystem::canonical(*path), std::filesystem::path(*path));
}

TEST(Platform, APipeHasBothEndsCloseOnExec) {
  const Result<std::array<int, 2>> pipe = open_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  const std::array<int, 2> fds = pipe.value();
  for (const int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  char got = 0;
  EXPECT_EQ(::read(fds[0], &got, 1), 1);
  EXPECT_EQ(got, 'x');
  for (const int fd : fds) ::close(fd);
}

TEST(Platform, TheAwakeClockMovesOn) {
  const std::chrono::nanoseconds before = awake_time();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(awake_time() - before, 20ms);
}

TEST(Platform, ReadsNumbersAsStrtodDoesInTheCLocale) {
  EXPECT_EQ(parse_c_double("1.5"), 1.5);
  EXPECT_EQ(parse_c_double("-2.5e3"), -2500.0);
  EXPECT_EQ(parse_c_double("1e400"), HUGE_VAL);
  EXPECT_EQ(parse_c_double("-1e400"), -HUGE_VAL);
  EXPECT_EQ(parse_c_double("1e-400"), 0.0);
  EXPECT_TRUE(std::signbit(parse_c_double("-0")));
  EXPECT_EQ(parse_c_double("4.9406564584124654e-324"), 4.9406564584124654e-324);
}

TEST(Platform, NamesAnErrorNumberAsTheSystemDoes) {
  EXPECT_EQ(os_error_text(EBADF), "Bad file descriptor (os error " + std::to_string(EBADF) + ")");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error " + std::to_string(EACCES) + ")");
}

TEST(Platform, ComputesSha256) {
  const auto hex = [](const std::string& bytes) {
    std::string text;
    for (const unsigned char byte : bytes) {
      text += "0123456789abcdef"[byte >> 4];
      text += "0123456789abcdef"[byte & 15];
    }
    return text;
  };
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace veltra
