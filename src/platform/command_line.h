// The program's command line as UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace kelloma {

// The arguments main was given, the program's name first, in UTF-8. Where main's own strings are
// in another encoding (the ANSI code page on Windows) they are read again from the system.
std::vector<std::string> commandLineArguments(int argc, char** argv);

}  // namespace kelloma
