#include "platform/process_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/linux_only.h"
#include "support/stand_in_program.h"
#include "support/stand_in_tools.h"

namespace kelloma {
namespace {

using std::chrono::milliseconds;

// A program that writes without pause always has output waiting; the deadline must still end it
// rather than wait for the program to finish on its own.
TEST(ProcessRunnerTest, DeadlineEndsAProgramThatNeverStopsWriting) {
  // Four writers into one pipe keep it full however fast it is read.
  std::string script = "for i in 1 2 3 4; do head -c 50000000 /dev/zero & done; wait";
  for (OutputCapture capture : {OutputCapture::kStdout, OutputCapture::kCombined}) {
    auto run = runProcess(
        ProcessSpec{{testing::standInProgram("sh", "/bin/sh"), "-c", script}, "", capture},
        milliseconds(20));
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->timedOut);
    EXPECT_FALSE(run->success());
    EXPECT_EQ(run->describe(), "signal: killed");
    EXPECT_LT(run->output.size(), 200000000u);
  }
}

// When the child is reaped behind the runner's back there is no exit status to report; that must
// not read as a clean exit.
TEST(ProcessRunnerTest, LostExitStatusIsNotSuccess) {
  std::string falseBin = findExecutable("false");
  ASSERT_FALSE(falseBin.empty());
  testing::IgnoredChildExits reapedByTheKernel;
  auto blocking = runProcess(ProcessSpec{{falseBin}, "", OutputCapture::kDiscard}, milliseconds(0));
  auto polling =
      runProcess(ProcessSpec{{falseBin}, "", OutputCapture::kDiscard}, milliseconds(5000));
  ASSERT_TRUE(blocking.ok());
  ASSERT_TRUE(polling.ok());
  EXPECT_FALSE(blocking->success());
  EXPECT_FALSE(polling->success());
}

// Descriptors that a library opened without close-on-exec (here a plain pipe) stay with the
// server: a program gets its standard streams and nothing else.
TEST(ProcessRunnerTest, ProgramsGetOnlyTheirStandardStreams) {
  testing::LeakyPipe leaky;
  std::string lister =
      std::string(testing::kPythonInheritedDescriptors) + "print(' '.join(fds), end='')\n";
  for (OutputCapture capture : {OutputCapture::kStdout, OutputCapture::kCombined}) {
    auto run = runProcess(ProcessSpec{{findExecutable("python3"), "-c", lister}, "", capture},
                          milliseconds(20000));
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->success()) << run->output;
    EXPECT_EQ(run->output, "");
  }
}

}  // namespace
}  // namespace kelloma
