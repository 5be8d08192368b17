// Which files the server starts as its tools on Windows: programs only. A batch file runs through
// cmd.exe, where "&" in a video's name ends one command and begins another.
#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/process_runner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

TEST(ProgramLookupTest, BatchFilesAreNeverFoundNorStarted) {
  testing::TempDir tmp;
  const std::string marker = tmp.sub("ran");
  const std::string shim =
      tmp.write("shims/ffprobe.cmd", "@echo off\r\necho ran> \"" + marker + "\"\r\nexit /b 0\r\n");
  const std::string program = tmp.write("tools/ffprobe.exe", "MZ");
  testing::ScopedEnv pathExt("PATHEXT", ".COM;.EXE;.BAT;.CMD");

  struct Case {
    std::string path;  // the search path
    std::string found;
    bool logged;  // the process log names the batch file
  } cases[] = {
      {tmp.sub("shims"), "", true},
      {tmp.sub("shims") + ";" + tmp.sub("tools"), program, false},
      {tmp.sub("tools") + ";" + tmp.sub("shims"), program, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::ScopedEnv path("PATH", c.path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(findExecutable("ffprobe"), c.found);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("ffprobe.cmd is not used") != std::string::npos, c.logged) << log;
  }

  // Named outright, it is refused before cmd.exe could read the video's name as commands.
  ProcessSpec spec{
      {shim, "-i", "a&echo injected>\"" + marker + "\"&.mp4"}, "", OutputCapture::kCombined};
  auto run = runProcess(spec, std::chrono::seconds(30), {});
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().message().find("batch file"), std::string::npos) << run.error().message();
  EXPECT_FALSE(readFileInfo(marker).has_value());
}

}  // namespace
}  // namespace kelloma
