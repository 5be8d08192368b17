/*
 * Reports the soft limit on open descriptors, or 0 when unlimited or unknown.
 */
#include "platform/resource_limits.h"

#include <sys/resource.h>

namespace kelloma {

size_t openDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace kelloma
