// The network sources handed to the headset: validation, normalisation and ids. Adding and
// removing them are operations of the ConfigStore (defined in network_sources.cc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "util/result.h"

namespace kelloma {

// The source as it would be stored, id left empty: kind lower-cased and one of "smb", "webdav",
// "jellyfin", "emby"; host required; share and path without surrounding blanks or slashes; a
// blank label made from host and share (SMB) or kind and host. Credentials are kept as given.
// Fails with "unsupported protocol: <kind>" or "host or URL is required".
Result<NetworkSource> normalizeNetworkSource(const NetworkSource& in);

// "net_<kind>_<n>" with n = nowNanos modulo 1000000, moved on to the next free number when a
// source in existing already has that id.
std::string networkSourceID(const std::string& kind, int64_t nowNanos,
                            const std::vector<NetworkSource>& existing);

// The kind as the user reads it in labels and log lines: upper-cased ("SMB").
std::string networkSourceKindName(const std::string& kind);

}  // namespace kelloma
