// Other processes as the tests watch them: whether one is gone, which ones a test's programs
// left running, whether the server listens on its port, and ending the ones left behind.
#pragma once

#include <string>
#include <vector>

namespace kelloma::testing {

// True when no process with that pid exists any more (on Windows: none that still runs).
bool processGone(int pid);
// Waits up to ten seconds for processGone(pid): a killed program is gone only once its parent
// has reaped it, which may come a moment after the state a test watches.
bool waitUntilGone(int pid);
// Pids of live processes whose command line mentions needle (such as a model path a test made).
std::vector<int> processesMentioning(const std::string& needle);
// Waits up to ten seconds until no live process's command line mentions needle; true when none
// does. Unlike waiting for pids to vanish, a pid the system has given to a new process since, or
// a killed grandchild that init has yet to reap (its command line reads empty), does not count.
bool waitUntilNoneMention(const std::string& needle);
// Ends process pid at once together with the programs it started (its process group on POSIX
// systems, where the stand-in tools each lead one), for what a failed test left behind.
void killProcessTree(int pid);
// How many threads process pid runs.
int threadCount(int pid);
// Whether process pid holds the listening TCP socket on 127.0.0.1:port.
bool listensOn(int pid, int port);

}  // namespace kelloma::testing
