/*
 * Connects the program to a freedesktop-style desktop: starting at login, opening folders and
 * asking the user for one. The autostart state is kept nowhere but in the entry file itself, so
 * the getter and the setter meet only at autostartEntryPath. Folders go to the desktop opener, and
 * the picker runs zenity as a child process and reads its output.
 */
#include "platform/desktop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "platform/file_io.h"
#include "platform/posix/xdg.h"
#include "platform/process_runner.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kelloma {
namespace {

Result<std::string> runningExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error(fmt::format("executable path: {}", ec.message()));
  return exe.string();
}

}  // namespace

bool isUserBusyFullscreen() { return false; }

// A missing, unreadable or empty entry file counts as off; its text is not looked at.
bool getAutostartEnabled() {
  std::string path = autostartEntryPath();
  if (path.empty()) return false;
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// Turning it off when no entry exists succeeds. Turning it on rewrites the entry each time, so it
// names the executable that is running now.
Status setAutostartEnabled(bool enabled) {
  std::string path = autostartEntryPath();
  if (path.empty()) return Error("autostart: no home directory");
  if (!enabled) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error(fmt::format("autostart remove failed: {}", std::strerror(errno)));
    }
    return Status::Ok();
  }
  auto exe = runningExecutable();
  if (!exe) return exe.error();
  auto text = autostartEntryText(*exe);
  if (!text) return text.error();
  std::error_code ec;
  std::filesystem::create_directories(dirName(path), ec);
  if (ec) return Error(fmt::format("autostart write failed: {}", ec.message()));
  Status written = writeFileAtomic(path, *text, 0644);
  if (!written) return Error(fmt::format("autostart write failed: {}", written.error().message()));
  return Status::Ok();
}

// A desktop has no one message box here; the process log carries the reason.
void showStartupError(const std::string&) {}

Status openFolderInOS(const std::string& dir) {
  // An absolute path can never be taken for one of the opener's options.
  std::error_code ec;
  std::string target = std::filesystem::absolute(dir, ec).lexically_normal().string();
  // Without an absolute path, a relative dir such as "-x" becomes "./-x", which still cannot start
  // with a dash.
  if (ec) target = isAbsolutePath(dir) ? dir : "./" + dir;
  return openWithDesktopOpener(target);
}

Result<std::string> pickFolderDialog(std::stop_token stop) {
  std::string zenity = findExecutable("zenity");
  if (zenity.empty()) return Error("folder picker unavailable: zenity not found");
  ProcessSpec spec{
      {zenity, "--file-selection", "--directory", std::string("--title=") + kFolderPickerTitle},
      "",
      OutputCapture::kStdout};
  auto run = runProcess(spec, std::chrono::milliseconds(0), stop);
  if (!run) return Error(fmt::format("folder picker failed: {}", run.error().message()));
  // Checked before the exit status, so that a stopped request is not taken for a user who closed
  // the dialog.
  if (run->cancelled) return Error("folder picker closed: the request ended");
  // zenity ends with status 1 when the dialog is cancelled or closed.
  if (run->signal == 0 && run->exitCode == 1 && trimSpace(run->output).empty()) {
    // An empty string is a success that means nothing was chosen; status 1 with output falls
    // through to the failure below.
    return std::string();
  }
  if (!run->success()) return Error(fmt::format("folder picker failed: {}", run->describe()));
  return trimSpace(run->output);
}

}  // namespace kelloma
