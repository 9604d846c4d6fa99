#include "base/stop.hpp"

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

Latch* signalled = nullptr;
int errno_in_handler = 0;

extern "C" void set_signalled(int) {
  errno = 4242;
  signalled->set();
  errno_in_handler = errno;
}

TEST(Latch, SetFromASignalHandlerWakesAWaiterInAPoll) {
  Latch latch;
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

TEST(Latch, WithoutAPipeItIsAPlainFlagThatStillWakesItsWaiter) {
  // Out of descriptors, the latch gets no pipe. The limit holds for the rest
  // of a process, so the case runs in a child of the test. The latch is set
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
    Latch latch;
    if (latch.fd() != -1) fail("a latch got a pipe beyond the descriptor limit");
    if (latch.is_set()) fail("a new latch is set");
    signalled = &latch;
    struct sigaction action {};
    action.sa_handler = set_signalled;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGALRM, &action, nullptr) != 0) fail("no handler for the alarm");
    ::alarm(1);
    latch.wait();  // reads the flag every few seconds
    if (!latch.is_set()) fail("the waiter came back before the latch was set");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace veltra
