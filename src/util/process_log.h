// The process log: a few English lines on standard error, each prefixed with the local date and
// time. Never given a secret.
#pragma once

#include <string_view>

namespace kelloma {

void processLog(std::string_view line);

}  // namespace kelloma
