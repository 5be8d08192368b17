// Where this user's things live.
#pragma once

#include <string>

namespace kelloma {

// The user's home directory; empty when it cannot be found.
std::string homeDirectory();
// The computer's host name as the system reports it; empty on failure.
std::string systemHostName();

}  // namespace kelloma
