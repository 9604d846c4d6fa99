// The platform's watch of a child and its descriptors (a pidfd polled beside
// them on Linux, a kqueue on macOS), used directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/platform.hpp"

extern char** environ;

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child started with `args` (found through PATH) and reaped when the
// object goes, killed first if it still runs.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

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

TEST(ChildWatch, SeesTheEndOfAChildHoweverItEnds) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool kill;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"ends at once", {"true"}, false, 0ms},
      {"ends late", {"sleep", "0.3"}, false, 250ms},
      {"killed", {"sleep", "60"}, true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    Child child(c.args);
    ASSERT_GT(child.pid(), 0);
    ChildWatch watch(child.pid(), {});
    ASSERT_TRUE(watch.usable());
    if (c.kill) ::kill(child.pid(), SIGKILL);
    const ChildWatch::Seen seen =
        wait_for(watch, [](const ChildWatch::Seen& s) { return s.child_ended; });
    EXPECT_TRUE(seen.child_ended);
    EXPECT_EQ(seen.readable, 0u);
    EXPECT_GE(Clock::now() - started, c.at_least);
    // Ended, not reaped: waitpid returns at once.
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), child.pid());
  }
}

TEST(ChildWatch, AnUnrelatedDescriptorReadableFirstIsSeenAloneThenTheEnd) {
  std::array<int, 2> fds{};
  ASSERT_TRUE(open_pipe(fds.data()));
  Child child({"sleep", "60"});
  ASSERT_GT(child.pid(), 0);
  const std::array<int, 2> watched = {-1, fds[0]};
  ChildWatch watch(child.pid(), watched);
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
  ::kill(child.pid(), SIGKILL);
  const ChildWatch::Seen end =
      wait_for(watch, [](const ChildWatch::Seen& s) { return s.child_ended; });
  EXPECT_TRUE(end.child_ended);
  EXPECT_EQ(end.readable, 0u);
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace veltra
