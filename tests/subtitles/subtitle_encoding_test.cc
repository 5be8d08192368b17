// Subtitle files in the encodings people save them in: legacy code pages detected and converted,
// byte-order marks honoured, broken bytes left out. The same lines must come out of every form.
#include "subtitles/subtitle_encoding.h"

#include <gtest/gtest.h>

#include "subtitles/subtitle_formats.h"
#include "support/encoded_subtitles.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

using testing::EncodedLines;
using testing::encodedLineSets;
using testing::subtitleFile;
using testing::utf16Bytes;
using testing::utf32Bytes;

std::vector<std::string> cueTexts(const std::vector<SubCue>& cues) {
  std::vector<std::string> texts;
  for (const auto& cue : cues) texts.push_back(cue.Text);
  return texts;
}

// Each legacy encoding with the lines of its language, in SRT, WebVTT and ASS alike.
TEST(SubtitleEncodingTest, LegacyEncodingsAreDetectedInEveryFormat) {
  for (const EncodedLines& set : encodedLineSets()) {
    for (const char* ext : {".srt", ".vtt", ".ass"}) {
      SCOPED_TRACE(set.encoding + " " + ext);
      auto cues = parseSubtitleText(std::string("a") + ext, subtitleFile(ext, set.encoded));
      EXPECT_EQ(cueTexts(cues), set.lines);
    }
  }
}

// The same mixed lines (Chinese, Japanese, Korean, accented) in every Unicode form.
TEST(SubtitleEncodingTest, UnicodeFormsWithAndWithoutTheirMark) {
  std::vector<std::string> mixed;
  for (const EncodedLines& set : encodedLineSets()) mixed.push_back(set.lines[0]);
  const std::string utf8 = subtitleFile(".srt", mixed);
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"UTF-8", utf8},
      {"UTF-8 with its mark", "\xEF\xBB\xBF" + utf8},
      {"UTF-16 LE", utf16Bytes(utf8, false)},
      {"UTF-16 BE", utf16Bytes(utf8, true)},
      {"UTF-32 LE", utf32Bytes(utf8, false)},
      {"UTF-32 BE", utf32Bytes(utf8, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cueTexts(parseSubtitleText("a.srt", c.bytes)), mixed) << c.name;
  }
}

TEST(SubtitleEncodingTest, TextComesOutValidWithNothingInvented) {
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"marks alone", "\xEF\xBB\xBF", ""},
      {"UTF-16 LE mark alone", "\xFF\xFE", ""},
      {"UTF-16 odd trailing byte", std::string("\xFF\xFEh\0i\0!", 7), "hi"},
      {"UTF-16 unpaired surrogates", std::string("\xFE\xFF\xD8\x3D\0a\xDC\x00\0b", 10), "ab"},
      {"UTF-16 surrogate pair", std::string("\xFF\xFE\x42\xD8\xB7\xDF", 6), "\U00020BB7"},
      {"UTF-32 beyond Unicode", std::string("\0\0\xFE\xFF\0\x11\0\0\0\0\0x", 12), "x"},
      {"broken bytes in marked UTF-8", "\xEF\xBB\xBFok \xe4\xbd!", "ok !"},
      {"UTF-8 with a cut character", "Hello \xe4\xbd world \xe4\xb8\x96\xe7\x95\x8c\xe4\xbd\xa0",
       "Hello  world \xe4\xb8\x96\xe7\x95\x8c\xe4\xbd\xa0"},
      {"nothing to detect", "Hello \x80\x81\xff world", "Hello  world"},
  };
  for (const auto& c : cases) {
    std::string got = subtitleTextToUtf8(c.bytes);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(isValidUtf8(got)) << c.name;
  }
}

// A character GBK lacks, in GB18030's four-byte form, among GBK ones: it needs the full GB18030
// table, not a GBK one that would turn it into question marks.
TEST(SubtitleEncodingTest, Gb18030BeyondGbk) {
  const std::string bytes =
      "\x95"
      "4\xb2"
      "5\xd2\xb0\xbc\xd2\xb5\xc4\xc5\xa3\xc8\xe2\xb7\xb9\xa1\xa3\xd2\xb0\xbc\xd2";
  EXPECT_EQ(subtitleTextToUtf8(bytes), "\U00020BB7野家的牛肉饭。野家");
}

}  // namespace
}  // namespace kelloma
