// The command line CreateProcessW takes, made from an argument vector.
#pragma once

#include <string>
#include <vector>

namespace kelloma {

// argv (UTF-8, the program first) as one UTF-16 command line that the C runtime's parser
// (CommandLineToArgvW's rules) splits back into exactly argv: spaces, quotes and trailing
// backslashes included.
std::wstring windowsCommandLine(const std::vector<std::string>& argv);

}  // namespace kelloma
