// Sends a file's bytes to a connected socket by the system's zero-copy path (sendfile on Linux,
// TransmitFile on Windows): the kernel moves them from the file to the socket, so they never pass
// through this process's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/file_system.h"
#include "util/result.h"

namespace kelloma {

// Sends up to n bytes of file from offset to socket (a blocking stream socket), waiting as a
// write to it would. Returns how many were sent: fewer than n when the socket took fewer or the
// file ends first, 0 at or after its end. An error when the socket failed (shut down, reset)
// or the file could not be read; isFileSendUnsupported tells when the system has no such path
// for this file or socket, and the bytes must be read and written instead.
Result<size_t> sendFileToSocket(intptr_t socket, const ReadOnlyFile& file, uint64_t offset,
                                size_t n);

bool isFileSendUnsupported(const Error& e);

// Sends head whole to socket (a blocking stream socket) ahead of file bytes that sendFileToSocket
// sends next, waiting as a write would. Where the system allows, head is held back to leave with
// the file's first bytes rather than in a packet of its own, which spares the client a wake-up per
// reply; any later send lets it go. An error when the socket failed.
Status sendAheadOfFile(intptr_t socket, std::string_view head);

}  // namespace kelloma
