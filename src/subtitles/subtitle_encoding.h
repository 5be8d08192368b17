// The encoding of subtitle files. Files made on Windows are often saved in the system's legacy
// code page (GBK for Chinese, Big5, Shift-JIS, EUC-KR, Windows-1252) or as UTF-16, and players
// people already use detect that; so does this server, before any parser sees the text.
#pragma once

#include <string>
#include <string_view>

namespace kelloma {

// The content of a subtitle file as UTF-8:
//   - a UTF-8 byte-order mark: the rest, taken as UTF-8;
//   - a UTF-32 or UTF-16 mark (little or big endian): decoded from that form;
//   - otherwise valid UTF-8 (plain ASCII included) is taken as it is;
//   - otherwise UTF-8 with a few broken sequences (more valid multi-byte characters than invalid
//     bytes) is taken as UTF-8;
//   - otherwise the encoding is detected (uchardet) and the text converted by the system's
//     converter (platform/text_encoding.h); ISO-8859-1 is read as Windows-1252, its superset in
//     every printable character, as web browsers do.
// Whatever is still not valid UTF-8 after that (detection or conversion failed, a broken
// sequence in a marked file) is left out, so the result is always valid UTF-8, without the mark.
std::string subtitleTextToUtf8(std::string_view bytes);

}  // namespace kelloma
