// Handing a web address or a folder to the program the user chose for it.
#pragma once

#include <string>

#include "util/result.h"

namespace kelloma {

// Opens target (a URL or a folder path) with its associated program through ShellExecuteW,
// without waiting for that program. Fails with the system's message when nothing could be started.
Status openWithShell(const std::string& target);

}  // namespace kelloma
