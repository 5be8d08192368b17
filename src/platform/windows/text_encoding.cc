#include "platform/text_encoding.h"

#include <windows.h>

#include <climits>

#include "platform/windows/wide.h"
#include "util/strings.h"

namespace kelloma {
namespace {

struct CodePageName {
  std::string_view name;
  UINT codePage;
};

// The encodings detectors report, by the code page Windows converts them with. GB2312 and GBK
// text is read as GB18030, which contains both.
constexpr CodePageName kCodePages[] = {{"GB18030", 54936},
                                       {"GBK", 54936},
                                       {"GB2312", 54936},
                                       {"HZ-GB-2312", 52936},
                                       {"BIG5", 950},
                                       {"SHIFT_JIS", 932},
                                       {"EUC-JP", 20932},
                                       {"ISO-2022-JP", 50220},
                                       {"EUC-KR", 51949},
                                       {"UHC", 949},
                                       {"ISO-2022-KR", 50225},
                                       {"EUC-TW", 51950},
                                       {"WINDOWS-1250", 1250},
                                       {"WINDOWS-1251", 1251},
                                       {"WINDOWS-1252", 1252},
                                       {"WINDOWS-1253", 1253},
                                       {"WINDOWS-1254", 1254},
                                       {"WINDOWS-1255", 1255},
                                       {"WINDOWS-1256", 1256},
                                       {"WINDOWS-1257", 1257},
                                       {"WINDOWS-1258", 1258},
                                       {"ISO-8859-1", 28591},
                                       {"ISO-8859-2", 28592},
                                       {"ISO-8859-3", 28593},
                                       {"ISO-8859-4", 28594},
                                       {"ISO-8859-5", 28595},
                                       {"ISO-8859-6", 28596},
                                       {"ISO-8859-7", 28597},
                                       {"ISO-8859-8", 28598},
                                       {"ISO-8859-9", 28599},
                                       {"ISO-8859-11", 874},
                                       {"ISO-8859-13", 28603},
                                       {"ISO-8859-15", 28605},
                                       {"TIS-620", 874},
                                       {"KOI8-R", 20866},
                                       {"KOI8-U", 21866},
                                       {"IBM852", 852},
                                       {"IBM855", 855},
                                       {"IBM866", 866},
                                       {"MAC-CYRILLIC", 10007},
                                       {"MAC-CENTRALEUROPE", 10029}};

// Code pages whose converter takes no flags (MB_ERR_INVALID_CHARS included).
bool takesNoFlags(UINT codePage) {
  return codePage == 50220 || codePage == 50225 || codePage == 52936;
}

}  // namespace

Result<std::string> convertToUtf8(std::string_view bytes, std::string_view charset) {
  UINT codePage = 0;
  for (const auto& known : kCodePages) {
    if (equalFoldAscii(known.name, charset)) codePage = known.codePage;
  }
  // A system without the GB18030 table (Wine has none) still reads the GBK part of it, which
  // is all that Chinese subtitle files made on Windows use.
  if (codePage == 54936 && !::IsValidCodePage(codePage)) codePage = 936;
  if (codePage == 0 || !::IsValidCodePage(codePage)) {
    return Error("no converter from " + std::string(charset) + " to UTF-8");
  }
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT_MAX) return Error("text too large to convert");
  const int size = static_cast<int>(bytes.size());
  // Strict first, so that well-formed text converts exactly; text with undefined sequences is
  // then converted with the system's replacement character in their place.
  DWORD flags = takesNoFlags(codePage) ? 0 : MB_ERR_INVALID_CHARS;
  int n = ::MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
  if (n == 0 && flags != 0) {
    flags = 0;
    n = ::MultiByteToWideChar(codePage, flags, bytes.data(), size, nullptr, 0);
  }
  if (n == 0) {
    return Error("cannot convert from " + std::string(charset) + ": " +
                 systemMessage(::GetLastError()));
  }
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, flags, bytes.data(), size, wide.data(), n);
  return fromWide(wide);
}

}  // namespace kelloma
