#include "platform/descriptors.h"

#include <winsock2.h>

#include <windows.h>

namespace kelloma {

void setCloseOnExec(int fd) {
  // Sockets are handles; a handle that may not be inherited never reaches a child.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), HANDLE_FLAG_INHERIT,
                         0);
}

void shutDownSocket(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

}  // namespace kelloma
