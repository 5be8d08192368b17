// Descriptors and sockets that libraries open, as only the system can handle them: kept from the
// programs the server starts, and cut off from another thread.
#pragma once

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

namespace kelloma {

// Marks fd close-on-exec, so that no program the server starts inherits it (a child holding the
// listening socket would keep the port after the server ends). Errors are ignored: the process
// runner hands a child only its standard streams in any case.
void setCloseOnExec(int fd);

// Call on a listening socket before it is bound. The port claim is what keeps a second copy of
// the server from starting, so another socket must never be let onto a port the server listens
// on; yet a restart must bind at once while connections of the previous run wait out TIME_WAIT.
// Errors are ignored: the bind then reports what is wrong.
void prepareListeningSocket(int fd);

// Ends both directions of the socket fd at once: a thread blocked reading, writing or accepting
// on it returns with an error, while the descriptor stays open for its owner to close. Safe to
// call from any thread while another uses the socket; errors (a socket already shut) are ignored.
void shutDownSocket(int fd);

// Waits until the listening socket fd has a connection to accept, is shut down, or limit has
// passed; false only when the time ran out. On Windows an accept that begins after the shutdown
// blocks for good, so an accepting loop waits here, a while at a time, and looks at its own stop
// flag in between instead of entering accept unguarded.
bool waitForConnection(int fd, std::chrono::milliseconds limit);

// The text of a socket operation's error: for the system's own codes the system's message table
// (Boost's lookup there asks for one language only and can come back with "Unknown error");
// other codes as Boost words them.
std::string socketErrorText(const boost::system::error_code& ec);

}  // namespace kelloma
