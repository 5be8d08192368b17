#include "subtitles/subtitle_encoding.h"

#include <uchardet/uchardet.h>

#include <memory>

#include "platform/text_encoding.h"
#include "util/outside_text.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Code units of width bytes each, in the given byte order.
uint32_t unitAt(std::string_view s, size_t pos, size_t width, bool bigEndian) {
  uint32_t v = 0;
  for (size_t k = 0; k < width; ++k) {
    auto byte = static_cast<unsigned char>(s[pos + (bigEndian ? k : width - 1 - k)]);
    v = (v << 8) | byte;
  }
  return v;
}

// UTF-16 text without its mark; unpaired surrogates and a trailing odd byte are left out.
std::string fromUtf16(std::string_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size() * 3 / 2);
  for (size_t i = 0; i + 2 <= s.size(); i += 2) {
    uint32_t u = unitAt(s, i, 2, bigEndian);
    if (u >= 0xD800 && u <= 0xDBFF && i + 4 <= s.size()) {
      uint32_t low = unitAt(s, i + 2, 2, bigEndian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u < 0xD800 || u > 0xDFFF) appendUtf8(out, u);
  }
  return out;
}

// UTF-32 text without its mark; values that are no Unicode scalar are left out.
std::string fromUtf32(std::string_view s, bool bigEndian) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    uint32_t u = unitAt(s, i, 4, bigEndian);
    if (u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF)) appendUtf8(out, u);
  }
  return out;
}

// The detector's name for the encoding of bytes; empty when it cannot tell.
std::string detectCharset(std::string_view bytes) {
  std::unique_ptr<uchardet, decltype(&uchardet_delete)> detector(uchardet_new(), uchardet_delete);
  if (detector == nullptr) return "";
  if (uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) return "";
  uchardet_data_end(detector.get());
  const char* name = uchardet_get_charset(detector.get());
  return name != nullptr ? name : "";
}

// True when bytes read as UTF-8 with a few broken sequences: more valid multi-byte characters
// than invalid bytes. Text in a legacy encoding forms a valid UTF-8 sequence only now and then by
// chance, against several invalid bytes per character, while a UTF-8 file with a cut character
// would be garbled whole if a detector took it for a single-byte encoding.
bool mostlyUtf8(std::string_view bytes) {
  size_t valid = 0, invalid = 0;
  for (size_t i = 0; i < bytes.size();) {
    Utf8Char c = decodeUtf8At(bytes, i);
    if (!c.Valid) {
      ++invalid;
    } else if (c.Width > 1) {
      ++valid;
    }
    i += c.Width;
  }
  return valid > invalid;
}

}  // namespace

std::string subtitleTextToUtf8(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return dropInvalidUtf8(bytes.substr(3));
  // The UTF-32 little-endian mark begins with the UTF-16 one, so it is tried first.
  if (bytes.starts_with(std::string_view("\xFF\xFE\0\0", 4)))
    return fromUtf32(bytes.substr(4), false);
  if (bytes.starts_with(std::string_view("\0\0\xFE\xFF", 4)))
    return fromUtf32(bytes.substr(4), true);
  if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true);
  if (isValidUtf8(bytes)) return std::string(bytes);
  if (mostlyUtf8(bytes)) return dropInvalidUtf8(bytes);

  std::string charset = detectCharset(bytes);
  if (equalFoldAscii(charset, "ISO-8859-1")) charset = "WINDOWS-1252";
  if (!charset.empty() && !equalFoldAscii(charset, "ASCII") && !equalFoldAscii(charset, "UTF-8")) {
    if (auto converted = convertToUtf8(bytes, charset)) return dropInvalidUtf8(*converted);
  }
  return dropInvalidUtf8(bytes);
}

}  // namespace kelloma
