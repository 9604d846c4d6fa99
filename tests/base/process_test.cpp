#include "base/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_tool;

class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() : path_("PATH", tools_.path() + ":/usr/bin:/bin") {}
  TempDir tools_;
  ScopedEnv path_;
};

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  write_tool(tools_.path(), "speak", "printf 'out:%s' \"$1\"; printf 'err' >&2; exit \"$2\"");
  const struct {
    std::string code;
    bool succeeded;
  } cases[] = {{"0", true}, {"1", false}, {"255", false}};
  for (const auto& c : cases) {
    const ProcessOutput output = run_captured("speak", {"a b", c.code});
    EXPECT_EQ(output.succeeded, c.succeeded) << c.code;
    EXPECT_EQ(output.out, "out:a b");  // output kept, the caller decides
    EXPECT_EQ(output.err, "err");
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

TEST_F(ProcessTest, MegabytesOnBothPipesDoNotDeadlock) {
  // 4 MiB to each stream, interleaved, far beyond any pipe buffer.
  write_tool(tools_.path(), "flood",
             "head -c 4194304 /dev/zero | tr '\\0' o & head -c 4194304 /dev/zero | tr '\\0' e >&2 "
             "& wait");
  const ProcessOutput output = run_captured("flood", {});
  EXPECT_TRUE(output.succeeded);
  EXPECT_EQ(output.out.size(), 4194304u);
  EXPECT_EQ(output.err.size(), 4194304u);
  EXPECT_EQ(output.out.find_first_not_of('o'), std::string::npos);
}

TEST_F(ProcessTest, StandardInputIsTheNullDeviceAndBytesAreKeptRaw) {
  write_tool(tools_.path(), "echo-in", "cat; printf '\\377\\376'");
  const ProcessOutput output = run_captured("echo-in", {});
  EXPECT_TRUE(output.succeeded);
  EXPECT_EQ(output.out, "\xFF\xFE");
}

TEST_F(ProcessTest, ChildSeesNoInheritedDescriptorsAndDefaultSigpipe) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads the child's descriptors and signal mask from /proc, which only Linux has";
#endif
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

TEST_F(ProcessTest, InheritedRunReportsTheExitCode) {
  write_tool(tools_.path(), "ok", "exit 0");
  write_tool(tools_.path(), "fail", "exit 3");
  EXPECT_TRUE(run_inherited("ok", {}));
  EXPECT_FALSE(run_inherited("fail", {}));
  EXPECT_FALSE(run_inherited("no-such-program-here", {}));
}

}  // namespace
}  // namespace veltra
