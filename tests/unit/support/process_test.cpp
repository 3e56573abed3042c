/*
 * Runs real commands (sh, echo, head and others) through support::runProgram and checks the result
 * it hands back: whether the program started, its exit code, the captured output and whether time
 * ran out; the cases share no state.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"
#include "support/test_util.h"

using namespace std::chrono_literals;

namespace {

TEST(RunProgram, CapturesStdoutOnlyInTheGivenDirectory) {
  testutil::TempDir dir;
  auto r = support::runProgram({"sh", "-c", "pwd; echo oops >&2; cat; exit 0"}, {.dir = dir.str()});
  EXPECT_TRUE(r.ok());
  // stdin is /dev/null (cat ends at once) and stderr is not captured.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProgram, ArgumentsAreNotShellSyntax) {
  auto r = support::runProgram({"echo", "$HOME;", "`id`", "a b"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "$HOME; `id` a b\n");
}

TEST(RunProgram, Failures) {
  // A name that matches no program shows in started, which keeps it apart from a program that ran
  // and failed.
  auto missing = support::runProgram({"no-such-program-vmr-test"});
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.ok());

  auto status = support::runProgram({"sh", "-c", "echo partial; exit 3"});
  EXPECT_TRUE(status.started);
  EXPECT_EQ(status.exitCode, 3);
  EXPECT_FALSE(status.ok());

  auto badDir = support::runProgram({"true"}, {.dir = "/no/such/dir/vmr"});
  EXPECT_FALSE(badDir.ok());
}

TEST(RunProgram, KillsAtTheTimeLimitWithWhatItStarted) {
  // The shell's child keeps the output pipe open; killing only the shell would leave it there.
  auto start = std::chrono::steady_clock::now();
  // The bound of 10s leaves room for a slow machine, yet waiting for either 30s sleep would break
  // it.
  auto r = support::runProgram({"sh", "-c", "echo started; sleep 30 & sleep 30"}, {.timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunProgram, OutputBeyondTheLimitIsDropped) {
  // Cutting 100000 bytes down to 1000 is no failure: ok() stays true.
  auto r = support::runProgram({"sh", "-c", "head -c 100000 /dev/zero"}, {.maxOutput = 1000});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out.size(), 1000u);
}

}  // namespace
