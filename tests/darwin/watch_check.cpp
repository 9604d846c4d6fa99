// The macOS child watch (base/platform_macos.cpp) on a Darwin kernel's
// kqueue: scripts/test-darwin builds this for x86_64 and runs it inside
// Darling, where the suite itself cannot run. Prints a line per fault and
// then "watch: passed" or "watch: N faults"; exits 1 on a fault.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/platform.hpp"
#include "base/process.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int faults = 0;

void expect(bool holds, const char* what) {
  if (holds) return;
  std::printf("watch: fault: %s\n", what);
  std::fflush(stdout);
  ++faults;
}

pid_t start(const char* program, const char* arg) {
  char* argv[] = {const_cast<char*>(program), const_cast<char*>(arg), nullptr};
  pid_t pid = -1;
  return ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) == 0 ? pid : -1;
}

// Whether the child `pid` has ended, unreaped, within 30 s.
bool ended_within_30s(pid_t pid) {
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;
       std::this_thread::sleep_for(1ms)) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
  }
  return false;
}

// Waits with `watch` until the child has ended, for at most 30 s.
veltra::ChildWatch::Seen wait_for_end(veltra::ChildWatch& watch) {
  veltra::ChildWatch::Seen seen;
  for (const auto deadline = Clock::now() + 30s;
       watch.usable() && !seen.child_ended && Clock::now() < deadline;) {
    seen = watch.wait(1000ms);
  }
  return seen;
}

bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

void ended_before_it_is_watched() {
  const pid_t pid = start("true", nullptr);
  expect(pid > 0 && ended_within_30s(pid), "true did not start and end");
  veltra::ChildWatch watch(pid, {});
  expect(watch.usable(), "the watch is not usable");
  expect(wait_for_end(watch).child_ended && watch.usable(),
         "a child that ended before it was watched is not seen ended");
  expect(reaped(pid), "the ended child was not there to be reaped");
}

void ends_later() {
  const pid_t pid = start("sleep", "0.3");
  const auto started = Clock::now();
  veltra::ChildWatch watch(pid, {});
  expect(wait_for_end(watch).child_ended, "a child ending later is not seen ended");
  expect(Clock::now() - started >= 250ms, "the end was seen before the child ended");
  expect(reaped(pid), "the ended child was not there to be reaped");
}

void descriptor_first_then_the_end() {
  int fds[2];
  expect(::pipe(fds) == 0, "no pipe");
  const pid_t pid = start("sleep", "60");
  const int watched[] = {-1, fds[0]};
  veltra::ChildWatch watch(pid, watched);
  expect(watch.wait(0ms).readable == 0, "an empty pipe was seen readable");
  expect(::write(fds[1], "x", 1) == 1, "cannot write the pipe");
  const veltra::ChildWatch::Seen data = watch.wait(30000ms);
  expect(data.readable == 1u << 1 && !data.child_ended, "the pipe's data was not seen alone");
  watch.forget(1);
  expect(watch.wait(0ms).readable == 0, "a forgotten descriptor was seen");
  ::kill(pid, SIGKILL);
  expect(wait_for_end(watch).child_ended, "a killed child is not seen ended");
  expect(reaped(pid), "the killed child was not there to be reaped");
  ::close(fds[0]);
  ::close(fds[1]);
}

// What an earlier watch of the thread left behind: the exit of a child it
// watched, killed and reaped with no wait taking that exit, and a descriptor
// it watched that turns readable once it is gone.
void not_woken_by_an_earlier_watch() {
  int fds[2];
  expect(::pipe(fds) == 0, "no pipe");
  const pid_t earlier = start("sleep", "60");
  {
    const int watched[] = {fds[0]};
    veltra::ChildWatch watch(earlier, watched);
    expect(watch.wait(0ms).readable == 0, "an empty pipe was seen readable");
    ::kill(earlier, SIGKILL);
    expect(ended_within_30s(earlier) && reaped(earlier), "the killed child did not end");
  }
  expect(::write(fds[1], "x", 1) == 1, "cannot write the pipe");
  const pid_t pid = start("sleep", "60");
  veltra::ChildWatch watch(pid, {});
  veltra::ChildWatch::Seen seen;
  int waits = 0;
  for (const auto end = Clock::now() + 300ms; Clock::now() < end; ++waits) {
    const veltra::ChildWatch::Seen once = watch.wait(100ms);
    seen.child_ended |= once.child_ended;
    seen.readable |= once.readable;
  }
  expect(!seen.child_ended, "the end of an earlier watch's child was seen");
  expect(seen.readable == 0, "an earlier watch's descriptor was seen");
  expect(waits <= 10, "the waits spun on what an earlier watch left");
  ::kill(pid, SIGKILL);
  expect(wait_for_end(watch).child_ended && reaped(pid), "a killed child is not seen ended");
  ::close(fds[0]);
  ::close(fds[1]);
}

// How many of `count` runs of a child that ends at once failed.
int failed_quick_runs(int count) {
  int failed = 0;
  for (int run = 0; run < count; ++run) {
    if (!veltra::run_captured("true", {}).succeeded) ++failed;
  }
  return failed;
}

int open_descriptors() {
  int open = 0;
  for (int fd = 0; fd < 1024; ++fd) open += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return open;
}

// Runs leave no descriptor open but the kqueues kept for later watches, which
// threads that run children one after another share. (Not on two threads at
// once: Darling's posix_spawn, a fork, can then leave a child that never
// reaches its exec, and the caller waiting for it.)
void runs_leave_no_descriptor_but_kept_kqueues() {
  const int before = open_descriptors();
  int failed = 0;
  for (int thread = 0; thread < 3; ++thread) {
    std::thread runs([&failed] { failed += failed_quick_runs(20); });
    runs.join();
  }
  expect(failed == 0, "a run on another thread failed");
  expect(open_descriptors() == before, "runs on threads one after another left a descriptor open");
}

// Many of these have ended before their watch's first wait.
void quick_children_succeed() {
  expect(failed_quick_runs(100) == 0, "a run of a child that ends at once failed");
}

}  // namespace

int main() {
  ended_before_it_is_watched();
  ends_later();
  descriptor_first_then_the_end();
  quick_children_succeed();
  not_woken_by_an_earlier_watch();
  runs_leave_no_descriptor_but_kept_kqueues();
  if (faults == 0) {
    std::printf("watch: passed\n");
  } else {
    std::printf("watch: %d faults\n", faults);
  }
  return faults == 0 ? 0 : 1;
}
