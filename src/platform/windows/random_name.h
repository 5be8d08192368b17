// Random parts of names of new files and folders, from the system's random number generator.
#pragma once

#include <string>

#include "util/result.h"

namespace kelloma {

// count random lowercase letters and digits; fails only when the system gives no random bytes.
Result<std::string> randomNamePart(size_t count);

}  // namespace kelloma
