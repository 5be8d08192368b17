// HTTP header fields as name/value pairs in wire order, shared by the inbound server and the
// outbound client so that neither depends on the other. Names keep their case as sent.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kelloma {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

}  // namespace kelloma
