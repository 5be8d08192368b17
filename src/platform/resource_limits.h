// Limits the operating system puts on this process.
#pragma once

#include <cstddef>

namespace kelloma {

// How many descriptors (files, sockets, pipes) the process may hold open at once; 0 when the
// system sets no limit or does not say.
size_t openDescriptorLimit();

}  // namespace kelloma
