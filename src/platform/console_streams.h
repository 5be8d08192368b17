// Standard output and error of a program that may start without a console of its own.
#pragma once

namespace kelloma {

// Call first in main, before anything is written. Where the system gave the program no standard
// output or error (a Windows program started as a desktop one, so that no console window opens
// for the tray), points each missing one at the console of the program that started it, if that
// has one; streams that are open already (inherited, redirected to a file or a pipe) are kept.
// Elsewhere it does nothing.
void attachConsoleStreams();

}  // namespace kelloma
