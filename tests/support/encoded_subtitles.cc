/*
 * Builds subtitle data for tests as byte strings: lines in legacy encodings, the cue markup around
 * them, and whole texts in UTF-16 or UTF-32. The legacy lines are kept as hexadecimal and turned
 * into raw bytes at the first call. The cue writer copies the lines it is given untouched between
 * ASCII markup, so raw legacy bytes and UTF-8 both pass through it. The Unicode writers take
 * finished UTF-8 text, split it into code points and write each in the byte order asked for.
 */
#include "support/encoded_subtitles.h"

#include <string_view>

#include <fmt/format.h>

#include "util/unicode_text.h"

namespace kelloma::testing {
namespace {

// The bytes written as hexadecimal digits, two per byte.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // std::stoi gives 0 to 255 for two hex digits, and the cast keeps the bit pattern: "c4"
    // becomes 196, the byte C4. An odd last digit is dropped by the loop condition.
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Writes the low bytes of unit, as many as bytes says. For 0xFEFF in two bytes, big-endian shifts
// by 8 and then 0, giving FE FF; little-endian shifts by 0 and then 8, giving FF FE.
void appendUnit(std::string& out, char32_t unit, int bytes, bool bigEndian) {
  for (int k = 0; k < bytes; ++k) {
    int shift = 8 * (bigEndian ? bytes - 1 - k : k);
    out.push_back(static_cast<char>((unit >> shift) & 0xFF));
  }
}

// The code points of valid UTF-8 text.
std::vector<char32_t> codePoints(const std::string& utf8) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < utf8.size();) {
    Utf8Char c = decodeUtf8At(utf8, i);
    out.push_back(c.CodePoint);
    i += c.Width;
  }
  return out;
}

}  // namespace

// The reference stays valid until the program ends, since the sets are a function-local static,
// which C++ initializes once even when threads race for the first call.
const std::vector<EncodedLines>& encodedLineSets() {
  // The encoded lines as hexadecimal, made once by Python's codecs of the same names.
  static const std::vector<EncodedLines> sets = [] {
    std::vector<EncodedLines> out = {
        {"GBK",
         {"c4e3bac3a3acbbb6d3adc0b4b5bdced2c3c7b5c4bddac4bfa1a3",
          "bdf1ccecced2c3c7d2aac8a5bfb4bfb4d5e2b8f6b3c7cad0b5c4b7e7beb0a1a3",
          "c7ebb4f3bcd2b8fad7c5ced2d2bbc6f0d7dfb0c9a3acb2bbd2aad7c5bcb1a1a3"},
         {"你好，欢迎来到我们的节目。", "今天我们要去看看这个城市的风景。",
          "请大家跟着我一起走吧，不要着急。"}},
        {"Big5",
         {"a741a66ea141c577aaefa8d3a8eca7daadccaabab860a5d8a143",
          "a4b5a4d1a7daadccad6ea568acddacddb36fadd3abb0a5abaabaadb7b4baa143",
          "bdd0a46aae61b8f2b5dba7daa440b05fa8aba761a141a4a3ad6eb5dbabe6a143"},
         {"你好，歡迎來到我們的節目。", "今天我們要去看看這個城市的風景。",
          "請大家跟著我一起走吧，不要著急。"}},
        {"Shift-JIS",
         {"82b182f182c982bf82cd81418da193fa82cd82a282a293568b4382c582b782cb8142",
          "82bb82ea82c582cd814188ea8f8f82c98f6f82a982af82dc82b582e582a482a98142",
          "82bf82e582c182c691d282c182c482ad82be82b382a2814182b782ae82c98d7382ab82dc82b78142"},
         {"こんにちは、今日はいい天気ですね。", "それでは、一緒に出かけましょうか。",
          "ちょっと待ってください、すぐに行きます。"}},
        {"EUC-JP",
         {"a4b3a4f3a4cba4c1a4cfa1a2baa3c6fca4cfa4a4a4a4c5b7b5a4a4c7a4b9a4cda1a3",
          "a4bda4eca4c7a4cfa1a2b0ecbdefa4cbbdd0a4aba4b1a4dea4b7a4e7a4a6a4aba1a3",
          "a4c1a4e7a4c3a4c8c2d4a4c3a4c6a4afa4c0a4b5a4a4a1a2a4b9a4b0a4cbb9d4a4ada4dea4b9a1a3"},
         {"こんにちは、今日はいい天気ですね。", "それでは、一緒に出かけましょうか。",
          "ちょっと待ってください、すぐに行きます。"}},
        {"EUC-KR",
         {"bec8b3e7c7cfbcbcbfe42c20bfc0b4c320b3afbebeb0a120c1a4b8bb20c1c1b3d7bfe42e",
          "b1d7b7b320bfecb8ae20b0b0c0cc20b9dbbfa120b3aab0a120babcb1eebfe43f",
          "c0e1b1f1b8b820b1e2b4d9b7c120c1d6bcbcbfe42c20b0f020b0a5b0d4bfe42e"},
         {"안녕하세요, 오늘 날씨가 정말 좋네요.", "그럼 우리 같이 밖에 나가 볼까요?",
          "잠깐만 기다려 주세요, 곧 갈게요."}},
        {"Windows-1252",
         {"c761207661207472e873206269656e2c206d657263692062656175636f75702e",
          "4c6520676172e76f6e2061206d616e67e920756e65206372e86d65206272fb6ce96520e0206c612066656eea"
          "7472652e",
          "dc626572206469652053747261df652c2064e96ae02076752c207365f16f722e"},
         {"Ça va très bien, merci beaucoup.", "Le garçon a mangé une crème brûlée à la fenêtre.",
          "Über die Straße, déjà vu, señor."}},
    };
    for (EncodedLines& set : out) {
      // Replaced in place, so callers see raw bytes that are mostly not valid UTF-8.
      for (std::string& line : set.encoded) line = fromHex(line);
    }
    return out;
  }();
  return sets;
}

// The extension is compared exactly, dot and lower case included; one that is neither ".vtt" nor
// ".ass" gets SubRip cues.
std::string subtitleFile(const std::string& ext, const std::vector<std::string>& lines) {
  std::string out;
  if (ext == ".vtt") out = "WEBVTT\n\n";
  if (ext == ".ass") {
    out =
        "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, "
        "Name, MarginL, MarginR, MarginV, Effect, Text\n";
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t start = 2 * i + 1;
    if (ext == ".ass") {
      // Text is the last field of the format, so commas inside a line stay part of it.
      out += fmt::format("Dialogue: 0,0:00:{:02}.00,0:00:{:02}.00,Default,,0,0,0,,{}\n", start,
                         start + 1, lines[i]);
    } else if (ext == ".vtt") {
      // WebVTT lets the hours be left out, and the blank line ends the cue.
      out += fmt::format("00:{:02}.000 --> 00:{:02}.000\n{}\n\n", start, start + 1, lines[i]);
    } else {
      out += fmt::format("{}\n00:00:{:02},000 --> 00:00:{:02},000\n{}\n\n", i + 1, start, start + 1,
                         lines[i]);
    }
  }
  return out;
}

std::string utf16Bytes(const std::string& utf8, bool bigEndian) {
  std::string out;
  appendUnit(out, 0xFEFF, 2, bigEndian);
  for (char32_t cp : codePoints(utf8)) {
    // Code points below 0x10000 fit one unit; the rest need a surrogate pair. U+1F600 less 0x10000
    // is 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200 give DE00.
    if (cp < 0x10000) {
      appendUnit(out, cp, 2, bigEndian);
    } else {
      appendUnit(out, 0xD800 + ((cp - 0x10000) >> 10), 2, bigEndian);
      appendUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, bigEndian);
    }
  }
  return out;
}

std::string utf32Bytes(const std::string& utf8, bool bigEndian) {
  std::string out;
  appendUnit(out, 0xFEFF, 4, bigEndian);
  for (char32_t cp : codePoints(utf8)) appendUnit(out, cp, 4, bigEndian);
  return out;
}

}  // namespace kelloma::testing
