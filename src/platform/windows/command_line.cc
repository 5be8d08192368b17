/*
 * Takes the arguments from the process's wide command line, since main's narrow argv can lose
 * characters outside the ANSI code page; argv is copied as it stands only when the split fails.
 */
#include "platform/command_line.h"

#include <windows.h>

#include <shellapi.h>

#include "platform/windows/wide.h"

namespace kelloma {

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(fromWide(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kelloma
