#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/shutdown.hpp"
#include "support/platform.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScopedEnv;
using test::TempDir;
using test::write_tool;

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : path_("PATH", tools_.path() + ":/usr/bin:/bin") {}
  TempDir tools_;
  ScopedEnv path_;
};

TEST_F(ProcessTest, CapturesTheOutputAndTheExitCodeAndDropsStandardError) {
  write_tool(tools_.path(), "speak", "printf 'out:%s' \"$1\"; printf 'err' >&2; exit \"$2\"");
  const struct {
    std::string code;
    bool succeeded;
  } cases[] = {{"0", true}, {"1", false}, {"255", false}};
  for (const auto& c : cases) {
    const ProcessOutput output = run_captured("speak", {"a b", c.code});
    EXPECT_EQ(output.succeeded, c.succeeded) << c.code;
    EXPECT_EQ(output.out, "out:a b");  // output kept, the caller decides
  }
}

TEST_F(ProcessTest, MissingOrUnrunnableProgramFails) {
  test::write_file(tools_ / "not-executable", "#!/bin/sh\necho hi\n");
  for (const char* program : {"no-such-program-here", "not-executable"}) {
    const ProcessOutput output = run_captured(program, {});
    EXPECT_FALSE(output.succeeded) << program;
    EXPECT_EQ(output.out, "") << program;
  }
}

TEST_F(ProcessTest, KilledBySignalFails) {
  write_tool(tools_.path(), "die", "echo partial; kill -9 $$");
  EXPECT_FALSE(run_captured("die", {}).succeeded);
}

TEST_F(ProcessTest, ArgumentsReachTheChildUnchangedWithoutAShell) {
  write_tool(tools_.path(), "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done");
  const ProcessOutput output = run_captured("args", {"+%Y-%m-%d %H:%M:%S", "$HOME", "a;b", ""});
  EXPECT_EQ(output.out, "[+%Y-%m-%d %H:%M:%S][$HOME][a;b][]");
}

TEST_F(ProcessTest, MegabytesOnBothStreamsDoNotDeadlock) {
  // 4 MiB to each stream, interleaved, far beyond any pipe buffer.
  write_tool(tools_.path(), "flood",
             "head -c 4194304 /dev/zero | tr '\\0' o & head -c 4194304 /dev/zero | tr '\\0' e >&2 "
             "& wait");
  const ProcessOutput output = run_captured("flood", {});
  EXPECT_TRUE(output.succeeded);
  EXPECT_EQ(output.out.size(), 4194304u);
  EXPECT_EQ(output.out.find_first_not_of('o'), std::string::npos);
}

TEST_F(ProcessTest, WhatAQuickChildLeftInThePipeIsTakenWhole) {
  // Sizes around what one read takes, up to what a pipe holds unread, all
  // written at once and left behind by a child that ends at once.
  write_tool(tools_.path(), "burst", "head -c \"$1\" /dev/zero | tr '\\0' b");
  for (const size_t size : {0u, 1u, 4095u, 4096u, 4097u, 8192u, 60000u}) {
    const ProcessOutput output = run_captured("burst", {std::to_string(size)});
    EXPECT_TRUE(output.succeeded) << size;
    EXPECT_EQ(output.out, std::string(size, 'b')) << size;
  }
}

TEST_F(ProcessTest, StandardInputIsTheNullDeviceAndBytesAreKeptRaw) {
  write_tool(tools_.path(), "echo-in", "cat; printf '\\377\\376'");
  const ProcessOutput output = run_captured("echo-in", {});
  EXPECT_TRUE(output.succeeded);
  EXPECT_EQ(output.out, "\xFF\xFE");
}

TEST_F(ProcessTest, ChildSeesNoInheritedDescriptorsAndDefaultSigpipe) {
  VELTRA_SKIP_WITHOUT(kProc);
  // The shell may hold one descriptor of its own for the script, at 10 or above.
  // The list goes through a file: while a pipe is being set up the shell holds
  // both of its ends, and ls could see them.
  write_tool(tools_.path(), "fds",
             "ls /proc/$$/fd > \"$0.list\"\n"
             "while read fd; do [ \"$fd\" -lt 10 ] && printf '%s ' \"$fd\"; done < \"$0.list\"\n"
             "sed -n 's/^SigIgn:\\t//p' /proc/$$/status");
  std::signal(SIGPIPE, SIG_IGN);
  const ProcessOutput output = run_captured("fds", {});
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(output.succeeded);
  const size_t mask_start = output.out.find_last_of(' ') + 1;
  EXPECT_EQ(output.out.substr(0, mask_start), "0 1 2 ");
  const unsigned long long ignored = std::stoull(output.out.substr(mask_start), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << output.out;
}

// True once the process whose id the file holds is gone and has been waited
// for: a zombie still answers kill(pid, 0).
bool reaped(const std::string& pid_file) {
  const std::string text = test::read_file(pid_file).value_or("");
  return !text.empty() && ::kill(static_cast<pid_t>(std::stol(text)), 0) != 0 && errno == ESRCH;
}

TEST_F(ProcessTest, ChildStillRunningAtTheLimitIsKilledAndWaitedFor) {
  const struct {
    const char* name;
    const char* body;
    std::string out;  // what it wrote before the limit
  } cases[] = {
      {"silent", "echo $$ > \"$0.pid\"; exec sleep 60", ""},
      {"wrote first", "echo $$ > \"$0.pid\"; printf 'partial'; exec sleep 60", "partial"},
      {"closed its outputs", "echo $$ > \"$0.pid\"; exec sleep 60 >&- 2>&-", ""},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > \"$0.pid\"; while :; do sleep 1; done", ""},
  };
  for (const auto& c : cases) {
    write_tool(tools_.path(), "hang", c.body);
    const auto started = Clock::now();
    // Long enough for the shell to reach the hang on a busy machine.
    const ProcessOutput output = run_captured("hang", {}, 2s);
    const auto elapsed = Clock::now() - started;
    EXPECT_FALSE(output.succeeded) << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
    EXPECT_GE(elapsed, 2s) << c.name;
    EXPECT_LT(elapsed, 7s) << c.name;
    EXPECT_TRUE(reaped(tools_ / "hang.pid")) << c.name;
  }
}

// Jumps an hour ahead once the runner has read it three times (its deadline,
// the end of its quiet start, the first wait), as a clock that counts on
// while the machine sleeps does across a sleep.
// Its readings so far; each run that uses it starts from 0.
std::atomic<int> readings_of_the_jumping_clock{0};
std::chrono::nanoseconds clock_that_jumps() {
  return readings_of_the_jumping_clock++ < 3 ? std::chrono::nanoseconds(0)
                                             : std::chrono::nanoseconds(1h);
}

TEST_F(ProcessTest, TheLimitIsCountedOnTheRunnersClock) {
  // The runner's clock is the machine's awake time, which stands still while
  // a Mac sleeps, so a child running across a sleep is not killed on wake;
  // whatever clock it is given decides when the limit has passed.
  const struct {
    const char* name;
    AwakeClock clock;
    std::chrono::milliseconds limit;  // a real clock would decide the other way
    const char* body;
    bool succeeded;
    std::string out;
  } cases[] = {
      {"standing still, as while the machine sleeps", [] { return std::chrono::nanoseconds(0); },
       200ms, "sleep 1; printf woke", true, "woke"},
      {"jumping past the limit", clock_that_jumps, 60s, "exec sleep 60", false, ""},
  };
  for (const auto& c : cases) {
    write_tool(tools_.path(), "nap", c.body);
    readings_of_the_jumping_clock = 0;
    const auto started = Clock::now();
    const ProcessOutput output = run_captured("nap", {}, c.limit, c.clock);
    EXPECT_LT(Clock::now() - started, 30s) << c.name;
    EXPECT_EQ(output.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
  }
}

// Ends, when it goes, the helper that a tool started and named in `pid_file`.
class HelperKiller {
 public:
  explicit HelperKiller(std::string pid_file) : pid_file_(std::move(pid_file)) {}
  ~HelperKiller() {
    const std::string text = test::read_file(pid_file_).value_or("");
    if (!text.empty()) ::kill(static_cast<pid_t>(std::stol(text)), SIGKILL);
    std::remove(pid_file_.c_str());
  }
  HelperKiller(const HelperKiller&) = delete;
  HelperKiller& operator=(const HelperKiller&) = delete;

 private:
  std::string pid_file_;
};

TEST_F(ProcessTest, HelperLeftHoldingThePipesDoesNotHoldTheReader) {
  const struct {
    const char* name;
    const char* helper;  // started in the background, holding the child's pipes
    const char* then;    // what the child does afterwards
    bool succeeded;
    std::string out;
  } cases[] = {
      {"both streams", "sleep 60", "printf '14.5\\n'; printf e >&2", true, "14.5\n"},
      {"stderr only", "sleep 60 >/dev/null", "printf out", true, "out"},
      {"failing child", "sleep 60", "printf out; exit 2", false, "out"},
      {"more than a pipe holds", "sleep 60", "head -c 200000 /dev/zero", true,
       std::string(200000, '\0')},
  };
  for (const auto& c : cases) {
    write_tool(tools_.path(), "lingering",
               std::string(c.helper) + " & echo $! > \"$0.pid\"\n" + c.then);
    HelperKiller helper(tools_ / "lingering.pid");
    const auto started = Clock::now();
    const ProcessOutput output = run_captured("lingering", {}, 20s);
    EXPECT_LT(Clock::now() - started, 10s) << c.name;
    EXPECT_EQ(output.succeeded, c.succeeded) << c.name;
    EXPECT_EQ(output.out, c.out) << c.name;
  }
}

TEST_F(ProcessTest, HelperThatGoesOnWritingDoesNotHoldTheReader) {
  write_tool(tools_.path(), "chatty",
             "printf first\n(while :; do printf x; done) &\necho $! > \"$0.pid\"\nsleep 0.2");
  HelperKiller helper(tools_ / "chatty.pid");
  const auto started = Clock::now();
  const ProcessOutput output = run_captured("chatty", {}, 20s);
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_TRUE(output.succeeded);
  EXPECT_TRUE(output.out.starts_with("firstx")) << output.out.substr(0, 20);
}

// Runs given the shutdown flag stop with it. Each case runs in a child of the
// test (a death test) and reports its first fault on stderr.
TEST_F(ProcessTest, StopKillsRunsInFlightCutsLaterOnesAndTheirEndRefusesTheRest) {
  write_tool(tools_.path(), "hang", "echo $$ > \"$0.pid\"; exec sleep 60");
  write_tool(tools_.path(), "ok", "printf ok");
  const auto scenario = [&] {
    const auto fail = [](const char* fault) {
      std::fprintf(stderr, "%s\n", fault);
      std::_Exit(1);
    };
    ShutdownFlag shutdown;
    ProcessOutput in_flight;
    Clock::duration took{};
    std::thread runner([&] {
      const auto started = Clock::now();
      in_flight = run_captured("hang", {}, &shutdown);
      took = Clock::now() - started;
    });
    if (!test::wait_until(
            [&] { return !test::read_file(tools_ / "hang.pid").value_or("").empty(); })) {
      fail("the child never started");
    }
    shutdown.set();
    runner.join();
    if (in_flight.succeeded || took > 5s) fail("the run in flight was not ended at once");
    if (!reaped(tools_ / "hang.pid")) fail("the child in flight was not reaped");

    const auto started = Clock::now();
    if (run_captured("hang", {}, &shutdown).succeeded)
      fail("a hanging run after the stop succeeded");
    const auto cut = Clock::now() - started;
    if (cut < kLimitWhileStopping || cut > 5s) fail("a run after the stop was not cut short");
    if (run_captured("ok", {}, &shutdown).out != "ok") fail("a working run after the stop failed");

    shutdown.end_child_runs(2s);
    const ProcessOutput refused = run_captured("ok", {}, &shutdown);
    if (refused.succeeded || !refused.out.empty()) fail("a run after end_child_runs() started");
    // A run without the flag is not stopped by it.
    if (run_captured("ok", {}).out != "ok") fail("a run without the flag was stopped");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessTest, InheritedRunReportsTheExitCode) {
  write_tool(tools_.path(), "ok", "exit 0");
  write_tool(tools_.path(), "fail", "exit 3");
  EXPECT_TRUE(run_inherited("ok", {}).ok());
  const Result<void> failed = run_inherited("fail", {});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "fail: did not exit with code 0");
  const Result<void> missing = run_inherited("no-such-program-here", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no-such-program-here: cannot be started");
}

}  // namespace
}  // namespace veltra
