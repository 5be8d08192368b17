// The text form of "config.json": two-space indented JSON, members in declaration order, secrets
// protected at rest.
#pragma once

#include <string>
#include <string_view>

#include "config/config_types.h"
#include "platform/secret_protection.h"

namespace kelloma {

// Reads the file's text. Keys match without regard to case and unknown members are ignored;
// protected secrets come back plain. A secret that cannot be unprotected reads as empty and its
// stored text goes to Unreadable. Fails when the text is no JSON object or a member has the wrong
// type.
Result<ServerConfig> decodeServerConfig(std::string_view text, const SecretProtector& secrets);

// The file's text. An empty secret whose slot is in Unreadable is written as stored there. Fails
// only when a secret cannot be protected; nothing is then to be written.
Result<std::string> encodeServerConfig(const ServerConfig& cfg, const SecretProtector& secrets);

}  // namespace kelloma
