#include "platform/resource_limits.h"

namespace kelloma {

// Windows sets no per-process limit on handles and sockets that the server could run into.
size_t openDescriptorLimit() { return 0; }

}  // namespace kelloma
