// Conversion of text in a legacy encoding to UTF-8 through the system's own converter: iconv on
// POSIX systems, the code-page tables of MultiByteToWideChar on Windows. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

// bytes, written in the encoding named charset, as UTF-8. charset is an iconv-style name as
// encoding detectors report it ("GB18030", "BIG5", "SHIFT_JIS", "EUC-JP", "EUC-KR", "UHC",
// "WINDOWS-1252", "ISO-8859-2", …; letter case does not matter). Fails, with a message naming
// charset, when the system has no converter for it. Byte sequences the encoding does not define
// are left out by iconv; Windows' converter puts its replacement character in their place.
Result<std::string> convertToUtf8(std::string_view bytes, std::string_view charset);

}  // namespace kelloma
