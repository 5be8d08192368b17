// Adding and removing the network sources handed to the headset: validation, normalisation, ids,
// the change under rootsMu, the saved file and the activity-log line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/server.h"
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

// Normalises in (its id is ignored), gives it a fresh id, appends it, saves the configuration and
// logs the addition. Returns the stored entry; on a refusal nothing changes.
Result<NetworkSource> addNetworkSource(Server& s, const NetworkSource& in);

// Removes the source whose id is exactly id; false (and nothing written) when there is none.
bool removeNetworkSource(Server& s, const std::string& id);

}  // namespace kelloma
