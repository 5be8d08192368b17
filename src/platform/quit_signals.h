// The operating system's request that the server end (on POSIX systems SIGINT and SIGTERM).
#pragma once

namespace kelloma {

// Call first thing in main, before any thread starts, so that a quit request reaches
// waitForQuitSignal rather than ending the process at once (which would leave the programs the
// server runs behind).
void prepareQuitSignals();

// Blocks until the server is asked to end.
void waitForQuitSignal();

// Asks the process to end as the system would, so that waitForQuitSignal returns; for the
// server's own fatal errors, which then shut down the way a quit does.
void requestQuit();

}  // namespace kelloma
