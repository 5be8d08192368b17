// How engine programs (the recognizer, the local translation server) are started: from their own
// folder, where they find their shared libraries, so every path they are given is absolute.
#pragma once

#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace kelloma {

// path made absolute against the server's working directory; empty stays empty.
std::string absolutePath(const std::string& path);

// The program (made absolute) with args, running in the program's folder, output discarded.
ProcessSpec engineProcessSpec(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelloma
