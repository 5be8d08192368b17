// Descriptors and sockets that libraries open, as only the system can handle them: kept from the
// programs the server starts, and cut off from another thread.
#pragma once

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

}  // namespace kelloma
