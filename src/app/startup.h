// The process entry after the flags: claims the port, builds the Server record, starts the
// background work and serves until the process is to end.
#pragma once

#include "app/flags.h"

namespace kelloma {

// Returns the process's exit status; background tasks may still be running then.
int runServer(const Flags& flags);

}  // namespace kelloma
