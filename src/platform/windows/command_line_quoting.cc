#include "platform/windows/command_line_quoting.h"

#include "platform/windows/wide.h"

namespace kelloma {

namespace {

// One argument as the C runtime's command-line parser (CommandLineToArgvW's rules) reads it back.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stay as they
    // are.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');  // before the closing quote
  out.push_back(L'"');
  return out;
}

}  // namespace

std::wstring windowsCommandLine(const std::vector<std::string>& argv) {
  // The program's own name is read up to the next quote, without escapes; a Windows path holds no
  // quote, so quoting it whole is enough.
  std::wstring line = L"\"" + toWide(argv[0]) + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) line += L" " + quoteArgument(toWide(argv[i]));
  return line;
}

}  // namespace kelloma
