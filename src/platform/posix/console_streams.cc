#include "platform/console_streams.h"

namespace kelloma {

// A POSIX program always has the streams its parent gave it.
void attachConsoleStreams() {}

}  // namespace kelloma
