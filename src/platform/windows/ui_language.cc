/*
 * Tests a language id by mask: 0x0804 and 0x0404 both leave 4.
 */
#include "platform/windows/ui_language.h"

namespace kelloma {

bool languageIsChinese(uint16_t langID) { return (langID & 0x3FF) == 4; }

}  // namespace kelloma
