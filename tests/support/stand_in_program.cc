#include "support/stand_in_program.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "platform/windows/wide.h"
#include "support/temp_dir.h"
#endif

#include "platform/process_runner.h"

namespace kelloma::testing {

#ifdef _WIN32

std::string standInProgram(const std::string& name, const std::string& target,
                           const std::string& dir) {
#ifndef KELLOMA_TEST_LAUNCHER
  throw std::runtime_error("the test launcher (kelloma-test-launcher) was not built");
#else
  // Made on the first call and kept until the process ends, so later calls without a dir share the
  // folder and find the copies already there.
  static const TempDir ownFolder;
  std::string folder = dir.empty() ? ownFolder.path() : dir;
  std::string program = folder + "/" + name + ".exe";
  // A copy made before stays: a run of it may still be ending, and Windows keeps a running
  // program's file from being replaced.
  if (std::filesystem::exists(fsPath(program))) return program;
  std::string linuxProgram = target;
  for (auto& c : linuxProgram) {
    if (c == '/') c = '\\';
  }
  // The relay file goes first: the check above takes an existing .exe as complete, so the copy
  // must not appear before its relay file.
  auto written = writeFileAtomic(folder + "/" + name + ".relay", linuxProgram + "\n");
  if (!written.ok()) throw std::runtime_error(written.error().message());
  std::filesystem::copy_file(fsPath(KELLOMA_TEST_LAUNCHER), fsPath(program));
  return program;
#endif
}

std::string pathSeenHere(const std::string& reported) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto toDos = reinterpret_cast<ToDos>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_dos_file_name"));
  // Without Wine's export in kernel32 the text is returned as it came.
  if (reported.empty() || reported.front() != '/' || toDos == nullptr) return reported;
  WCHAR* dos = toDos(reported.c_str());
  if (dos == nullptr) return reported;
  std::string path = fromWide(dos);
  ::HeapFree(::GetProcessHeap(), 0, dos);
  for (auto& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string pathForScripts(const std::string& path) {
  using ToUnix = char*(CDECL*)(const WCHAR*);
  auto toUnix = reinterpret_cast<ToUnix>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
  if (toUnix == nullptr) return path;
  if (char* unix = toUnix(toWide(path).c_str())) {
    std::string out = unix;
    ::HeapFree(::GetProcessHeap(), 0, unix);
    return out;
  }
  // The file has no Unix name yet, so its folder is translated and the last part put back: if only
  // C:/t can be mapped, C:/t/new/a.srt becomes the Unix path of C:/t plus /new/a.srt. A cut below
  // 3 means only the drive is left, which ends the recursion.
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut < 3) return path;
  return pathForScripts(path.substr(0, cut)) + "/" + path.substr(cut + 1);
}

std::string realToolForScripts(const std::string& name) {
  std::string launcher = findExecutable(name);
  if (!launcher.ends_with(".exe")) return launcher;
  // The launcher copy and its relay file differ only in the ending: ffmpeg.exe leads to
  // ffmpeg.relay.
  auto relay = readFile(launcher.substr(0, launcher.size() - 4) + ".relay");
  if (!relay.ok())
    throw std::runtime_error(name + " is no launcher copy: " + relay.error().message());
  std::string target = *relay;
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
  return target.starts_with("/") ? target : pathForScripts(target);
}

#else

std::string pathForScripts(const std::string& path) { return path; }

std::string realToolForScripts(const std::string& name) { return findExecutable(name); }

std::string standInProgram(const std::string&, const std::string& target, const std::string&) {
  return target;
}

std::string pathSeenHere(const std::string& reported) { return reported; }

#endif

std::vector<std::string> pathsSeenHere(const std::vector<std::string>& reported) {
  std::vector<std::string> out;
  for (const auto& r : reported) out.push_back(pathSeenHere(r));
  return out;
}

}  // namespace kelloma::testing
