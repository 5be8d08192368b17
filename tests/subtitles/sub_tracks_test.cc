// Track labels, the language-code guard and cue-list decoding; the listing and loading themselves
// are tested against the real server in sub_tracks_http_test.cc.
#include "subtitles/sub_tracks.h"

#include <gtest/gtest.h>

#include "util/paths.h"

namespace kelloma {
namespace {

TEST(InferSubtitleLangLabelTest, TagsFromWhatTheNameAddsToTheStem) {
  struct Case {
    const char* stem;
    const char* file;
    const char* lang;
    const char* label;
  } cases[] = {
      {"Movie", "Movie.srt", "und", "外挂字幕 (SRT)"},
      {"Movie", "Movie.vtt", "und", "外挂字幕 (VTT)"},
      {"Movie", "Movie.chs.ass", "zh", "外挂 中文 (chs)"},
      {"Movie", "Movie_en.srt", "en", "外挂 English (en)"},
      {"Movie", "Movie-jp.vtt", "ja", "外挂 日语 (jp)"},
      {"Movie", "Movie.ger.srt", "ger", "外挂 (ger)"},
      {"Movie", "Movie. _-Ger.srt", "ger", "外挂 (Ger)"},
      // The stem is removed only in its exact letter case.
      {"Movie", "movie.en.srt", "en", "外挂 English (movie.en)"},
      // Plain substring tests, in table order: "sc" wins over "en", "ja" over "en".
      {"Movie", "Movie.scene.srt", "zh", "外挂 中文 (scene)"},
      {"Movie", "Movie.JA-EN.srt", "ja", "外挂 日语 (JA-EN)"},
      {"Movie", "Movie.ZH-Hant.ass", "zh", "外挂 中文 (ZH-Hant)"},
      {"Movie", "Movie.english.SSA", "en", "外挂 English (english)"},
      {"Movie", "Movie...srt", "und", "外挂字幕 (SRT)"},
      {"", "x.srt", "x", "外挂 (x)"},
      // Blanks are Unicode blanks and the tag is lower-cased beyond ASCII.
      {"映画", "映画.\u3000\u00a0chs.ass", "zh", "外挂 中文 (chs)"},
      {"Été", "Été.FRANÇAIS.srt", "français", "外挂 (FRANÇAIS)"},
      {"Movie", "Movie.\uff25\uff2e.srt", "\uff45\uff4e", "外挂 (\uff25\uff2e)"},
      {"Movie", "Movie.\u3000.srt", "und", "外挂字幕 (SRT)"},
      {"Movie", "Movie.\u3000\xff\xfeX.srt", "\xff\xfex", "外挂 (\xff\xfeX)"},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto got = inferSubtitleLangLabel(c.stem, c.file);
    EXPECT_EQ(got.Lang, c.lang) << c.file;
    EXPECT_EQ(got.Label, c.label) << c.file;
  }
}

// A language of an "ai:tr:"/"ai:bi:" identifier comes from the network and becomes part of a file
// name: any single path element may, nothing that leads elsewhere.
TEST(TrackLanguageTest, AnyOnePathElementMayNameACacheFile) {
  for (const std::string& ok :
       std::vector<std::string>{"zh-CN", "en", "pt_BR", "x1", "a..b", "zh.CN", "zh CN", "中文",
                                "简体中文", "...", std::string(300, 'a')}) {
    EXPECT_TRUE(isSinglePathElement(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "..", ".", "zh/CN", "zh\\CN", "../x",
                                                         "x/", "/x", std::string("zh\0", 3)}) {
    EXPECT_FALSE(isSinglePathElement(bad)) << bad;
  }
  // On Windows ":" leads into a drive ("C:x") or a stream of another file ("x.srt:s").
  for (const char* colon : {"zh:CN", "C:", ":$DATA"}) {
    EXPECT_EQ(isSinglePathElement(colon), kNativePathStyle == PathStyle::Posix) << colon;
  }
}

TEST(CueListFromJSONTest, ListsNullAndMalformedText) {
  auto two = cueListFromJSON(R"([{"s":1,"e":2,"t":"a"},{"s":3,"e":4,"t":"b","sub":"c"}] junk)");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<SubCue>{{1, 2, "a", ""}, {3, 4, "b", "c"}}));
  auto none = cueListFromJSON("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  for (const char* bad : {"", "{}", "[1]", R"([{"s":"1"}])", "[{", "\"x\""}) {
    EXPECT_FALSE(cueListFromJSON(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kelloma
