#include "base/shutdown.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace veltra {
namespace {

using namespace std::chrono_literals;

ShutdownFlag* signalled = nullptr;
int errno_in_handler = 0;

extern "C" void set_signalled(int) {
  errno = 4242;
  signalled->set();
  errno_in_handler = errno;
}

TEST(ShutdownFlag, SetFromASignalHandlerWakesAWaiterInAPoll) {
  ShutdownFlag latch;
  ASSERT_GE(latch.fd(), 0);
  signalled = &latch;
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = set_signalled;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int woke = -1;
  std::thread waiter([&] {
    pollfd entry{latch.fd(), POLLIN, 0};
    // A generous deadline: the poll ends long before it unless the latch is broken.
    woke = ::poll(&entry, 1, 30000);
  });
  ::raise(SIGUSR1);
  waiter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  signalled = nullptr;

  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(latch.is_set());
  EXPECT_EQ(errno_in_handler, 4242);  // set() keeps the handler's errno
  // It stays set and readable; setting it again changes nothing.
  latch.set();
  latch.wait();
  pollfd again{latch.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&again, 1, 0), 1);
}

TEST(ShutdownFlag, WithoutAPipeItIsAPlainFlagThatStillWakesItsWaiter) {
  // Out of descriptors, the flag gets no pipe. The limit holds for the rest
  // of a process, so the case runs in a child of the test. The flag is set
  // from an alarm's signal handler, as the agent sets its own on SIGTERM: a
  // thread would do as well, but a sanitizer's runtime checks a thread's
  // start and end through a pipe of its own, and with no descriptor left it
  // takes the check for a fault.
  const auto scenario = [] {
    const auto fail = [](const char* fault) {
      std::fprintf(stderr, "%s\n", fault);
      std::_Exit(1);
    };
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("the descriptor limit cannot be lowered");
    ShutdownFlag latch;
    if (latch.fd() != -1) fail("a flag got a pipe beyond the descriptor limit");
    if (latch.is_set()) fail("a new flag is set");
    signalled = &latch;
    struct sigaction action {};
    action.sa_handler = set_signalled;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, nullptr) != 0) fail("no handler for the alarm");
    ::alarm(1);
    latch.wait();  // reads the flag every few seconds
    if (!latch.is_set()) fail("the waiter came back before the flag was set");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST(ShutdownFlag, ASleepEndsAtItsTimeOrAtOnceWhenTheFlagIsSet) {
  ShutdownFlag flag;
  auto started = std::chrono::steady_clock::now();
  flag.sleep_for(50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  started = std::chrono::steady_clock::now();
  std::thread setter([&] { flag.set(); });
  flag.sleep_for(60s);  // a generous length: the set ends it long before
  setter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  started = std::chrono::steady_clock::now();
  flag.sleep_for(60s);  // already set: no wait at all
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(ShutdownFlag, CountsChildRunsUntilTheirEndThenRefusesMore) {
  ShutdownFlag flag;
  ASSERT_TRUE(flag.enter_child_run());
  std::thread leaver([&] {
    std::this_thread::sleep_for(50ms);
    flag.leave_child_run();
  });
  const auto started = std::chrono::steady_clock::now();
  flag.end_child_runs(60s);  // returns once the run in flight has left
  leaver.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(flag.enter_child_run());

  // A run that never leaves holds the end up for its limit, no longer.
  ShutdownFlag stuck;
  ASSERT_TRUE(stuck.enter_child_run());
  const auto waited_from = std::chrono::steady_clock::now();
  stuck.end_child_runs(100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 100ms);
}

}  // namespace
}  // namespace veltra
