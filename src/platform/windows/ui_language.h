// The user-interface language the tray's menu follows.
#pragma once

#include <cstdint>

namespace kelloma {

// True when a Windows user-interface language id (LANGID) is any Chinese: its primary language,
// the low 10 bits, is 4.
bool languageIsChinese(uint16_t langID);

}  // namespace kelloma
