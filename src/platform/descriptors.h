// Descriptors that libraries open without keeping them from the programs the server starts.
#pragma once

namespace kelloma {

// Marks fd close-on-exec, so that no program the server starts inherits it (a child holding the
// listening socket would keep the port after the server ends). Errors are ignored: the process
// runner hands a child only its standard streams in any case.
void setCloseOnExec(int fd);

}  // namespace kelloma
