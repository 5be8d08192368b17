/*
 * Pins down how a video's file name becomes the title shown to the user: the extension, bracketed
 * tags and quality words go, separators become spaces. Most tests are tables of input and wanted
 * text run by one loop that prints the input on failure, so a new rule usually needs just a new
 * row. cleanDisplayName is checked on whole names first, then the helpers alone, whose rules
 * differ: stripTrailingNoiseTokens, for one, leaves dots and leading noise words in place. The
 * last test feeds seeded random and very long names to these functions.
 */
#include "library/display_names.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/video_files.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

struct NameCase {
  std::string input;
  std::string want;
};

TEST(VideoFiles, ExtensionDecidesWhatIsAVideo) {
  struct Case {
    std::string name;
    bool video;
    std::string stripped;
  };
  // Case is ignored and only the end of the name counts: "Movie.Part.1.Mp4" loses just ".Mp4",
  // while "clip.mp4.part" is no video. A bare ".mp4" is a video whose stripped name is empty, so
  // callers must cope with that.
  const std::vector<Case> cases = {
      {"a.mp4", true, "a"},
      {"a.mkv", true, "a"},
      {"a.mov", true, "a"},
      {"a.webm", true, "a"},
      {"a.avi", true, "a"},
      {"a.m4v", true, "a"},
      {"a.ts", true, "a"},
      {"a.wmv", true, "a"},
      {"CLIP.MP4", true, "CLIP"},
      {"Movie.MKV", true, "Movie"},
      {"Movie.Part.1.Mp4", true, "Movie.Part.1"},
      {".mp4", true, ""},
      {"clip.mp4.part", false, "clip.mp4.part"},
      {"notes.txt", false, "notes.txt"},
      {"old.mpg", false, "old.mpg"},
      {"old.flv", false, "old.flv"},
      {"disc.iso", false, "disc.iso"},
      {"mp4", false, "mp4"},
      {"dir.mp4\\clip", false, "dir.mp4\\clip"},
      {"dir.mp4/clip", false, "dir.mp4/clip"},
      {"Concert.Vol.2", false, "Concert.Vol.2"},
      {"", false, ""},
      {"trailing.", false, "trailing."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isVideoFile(c.name), c.video) << c.name;
    // A name that is no video must come back whole: "Concert.Vol.2" may not be cut at its last
    // dot.
    EXPECT_EQ(stripVideoExt(c.name), c.stripped) << c.name;
  }
}

TEST(DisplayNames, NamesOnDiskBecomeTitles) {
  // Hyphens join words into one: "4K-60fps" is noise throughout and goes, but "Trip-4K-60fps"
  // contains a title word and stays whole. When removing tags and noise leaves nothing, something
  // readable is shown instead: "[Studio] [8K VR180]" gives the word inside its tag, "4K.VR.mp4"
  // gives "4K VR". Full-width parentheses do not mark a tag, so "Live" keeps them.
  const std::vector<NameCase> cases = {
      {"[ABC-123] Ocean Trip (Director's Cut) 8K 60fps.mp4", "Ocean Trip"},
      {"My_Movie.VR180.SBS.mkv", "My Movie"},
      {"Sunset_Beach_180x180_3dh_LR.mp4", "Sunset Beach"},
      {"Lake_View_H265_10bit.M4V", "Lake View"},
      {"Mountain Hike \u2013 5K 3D.MOV", "Mountain Hike"},
      {"City Walk - 4K HDR10 -.webm", "City Walk"},
      {"Harbor [4K] [60fps]", "Harbor"},
      {"Trip 4K-60fps.mkv", "Trip"},
      {"Trip-4K-60fps.mkv", "Trip-4K-60fps"},
      {"\u3010Fan Edit\u3011.mp4", "Fan Edit"},
      {"[Studio] [8K VR180]", "Studio"},
      {"\uff08Live\uff09.mp4", "\uff08Live\uff09"},
      {"4K.VR.mp4", "4K VR"},
      {"[4K].mp4", "[4K]"},
      {".mp4", ".mp4"},
      {"Concert.Vol.2", "Concert Vol 2"},
      {"notes.txt", "notes txt"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(cleanDisplayName(c.input), c.want) << c.input;
}

TEST(DisplayNames, OddNames) {
  // x48 and han48 have equal length in characters, but han48 takes 144 bytes; a limit counted in
  // bytes would keep that tag and fail its row.
  const std::string x48(48, 'x');
  std::string han48;
  for (int i = 0; i < 48; ++i) han48 += "\u6d77";  // three bytes each: the limit is in characters
  const std::string y37(37, 'y');                  // "Long Tag 4K " + 37 = 49 characters
  const std::vector<NameCase> cases = {
      // Noise words go wherever they stand, not only at the end.
      {"VR Concert Hall.mp4", "Concert Hall"},
      {"Ocean | Trip : 8K.mp4", "Ocean Trip"},
      {"  Spaced Out  .mkv", "Spaced Out"},
      {"\xe2\x80\x94 Dash Title \xe2\x80\x94.mp4", "Dash Title"},
      {"Movie WEB-DL x265.mkv", "Movie"},
      {"Sunset 4K60.mp4", "Sunset 4K60"},
      // Ideographic spaces separate words too.
      {"\u6d77\u3000Ocean\u30008K.mp4", "\u6d77 Ocean"},
      // A tag of up to 48 characters is removed, counted in characters not bytes.
      {"Title [" + x48 + "].mp4", "Title"},
      {"Title [" + han48 + "].mp4", "Title"},
      {"Title (" + han48 + "\u3011.mp4", "Title"},
      // A longer one stays, brackets included, and its words pass through the filter.
      {"Trip (Long Tag 4K " + y37 + ").mp4", "Trip (Long Tag " + y37 + ")"},
      // An unclosed or empty bracket is plain text.
      {"Trip (Unclosed 4K.mp4", "Trip (Unclosed"},
      {"Trip [] 4K.mp4", "Trip []"},
      // Only white space before the extension: shown as given.
      {"   .mp4", "   .mp4"},
      {"", ""},
      {"   ", "   "},
      {"___", ""},
      {"-", "-"},
      {"4K", "4K"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(cleanDisplayName(c.input), c.want) << c.input;
}

TEST(DisplayNames, InvalidUtf8IsShownAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  // \xe9 opens a three-byte sequence, but a space follows. Just that one byte is replaced, and the
  // space still parts the word from the tag.
  EXPECT_EQ(cleanDisplayName("Caf\xe9 [4K].mp4"), "Caf" + fffd);
  // A stray byte inside a tag does not keep the tag from being recognised.
  EXPECT_EQ(cleanDisplayName("[Caf\xe9] Trip.mp4"), "Trip");
  // Neither byte can occur in UTF-8, so each gets a replacement character of its own.
  EXPECT_EQ(cleanDisplayName("\xff\xfe.mkv"), fffd + fffd);
  // A lead byte cut off by the end of the text must not make the decoder read past it.
  EXPECT_EQ(cleanDisplayName("\xc3"), fffd);
}

TEST(DisplayNames, TokenFilter) {
  // Unlike cleanDisplayName, this filter has no fallback: input made of noise alone gives an empty
  // string. Punctuation at the edges goes as well, so "Title, 8K;" ends as "Title", and a lone
  // hyphen between words is dropped.
  const std::vector<NameCase> cases = {
      {"Ocean Trip", "Ocean Trip"}, {"  4K  HDR  ", ""}, {"a - b", "a b"},
      {"Trip--4K", "Trip--4K"},     {"4K--60fps", ""},   {"-Title-", "Title"},
      {"Title, 8K;", "Title"},      {"hd.Hd.HD.hD", ""}, {"", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(cleanTokens(c.input), c.want) << c.input;
}

TEST(DisplayNames, SeparatorRunsBecomeOneSpace) {
  const std::vector<NameCase> cases = {
      {"a\t\n\f\r ._b", "a b"},
      {"._Trip_.", " Trip "},
      {"a\vb", "a\vb"},  // a vertical tab is no separator here
      {"\u00e9t\u00e9_\u6d77.\uff3f", "\u00e9t\u00e9 \u6d77 \uff3f"},
      {"a\xff_\xfe.b", "a\xff \xfe b"},
      {"", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(collapseSeparators(c.input), c.want) << c.input;
}

TEST(DisplayNames, HyphenatedNoise) {
  // True needs a hyphen and noise in each non-empty piece; the empty pieces in "VR180--SBS" or
  // "-4K" do not count against it. "WEB-DL" fails because neither half is noise alone, though
  // isNoiseToken accepts it whole, and plain "4K" fails for want of a hyphen.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4K-60fps", true}, {"VR180--SBS", true}, {"-4K", true}, {"4K-", true}, {"WEB-DL", false},
      {"Trip-4K", false}, {"4K-Trip", false},   {"4K", false}, {"", false},
  };
  for (const auto& [token, want] : cases) EXPECT_EQ(allNoiseHyphenated(token), want) << token;
}

TEST(DisplayNames, TrailingNoiseStripping) {
  // Words are taken from the end until one is not noise, and the text before them keeps its dots.
  // "Show - 01 - 4K" loses "4K" and then the dangling hyphen. The last remaining word stays even
  // if it is noise: "4K 8K" gives "4K", not "".
  const std::vector<NameCase> cases = {
      {"Movie.Part 2 4K", "Movie.Part 2"},
      {"Show - 01 - 4K", "Show - 01"},
      {"Trip.2160p.60fps", "Trip"},
      {"Movie ep 3 8K 60fps", "Movie ep 3"},
      {"  Movie 4K  ", "Movie"},
      {"4K", "4K"},
      {"-4K", "-4K"},
      {"4K 8K", "4K"},
      {"Movie.WEB-DL", "Movie.WEB-DL"},
      {"VR Movie", "VR Movie"},
      {"Movie 4K ", "Movie"},
      {"", ""},
  };
  for (const NameCase& c : cases) EXPECT_EQ(stripTrailingNoiseTokens(c.input), c.want) << c.input;
}

TEST(DisplayNames, NoiseTokensCompareWholeWordsIgnoringCase) {
  // Catches a word added or dropped by accident even when no list below mentions it; a deliberate
  // change must update this number.
  EXPECT_EQ(noiseTokens.size(), 69u);
  // Spelled as file names carry them, one or more of each kind.
  for (const char* noise : {"4K",     "8k",         "2160P",  "720p",      "VR",        "VR180",
                            "vr360",  "180x180",    "SBS",    "LR",        "TB",        "OU",
                            "3DH",    "Fisheye190", "MKX200", "OverUnder", "TopBottom", "60FPS",
                            "120fps", "FPS",        "HEVC",   "x265",      "H264",      "AV1",
                            "10bit",  "HDR10",      "SDR",    "AAC",       "FLAC",      "MKV",
                            "WEB-DL", "WebRip",     "BluRay", "REMUX",     "UHD",       "FHD",
                            "HQ",     "Raw",        "4\u212a" /* KELVIN SIGN lower-cases to k */}) {
    EXPECT_TRUE(isNoiseToken(noise)) << noise;
  }
  // Near misses: titles keep them.
  for (const char* word : {"4K60",    "4k ",    " 4k",  "",     "k",   "1080", "1080i",
                           "VR190",   "SBS2",   "60fp", "h266", "WEB", "DL",   "web_dl",
                           "Blu-Ray", "FullHD", "HD1",  "Part", "mp3", "3",    "2D"}) {
    // The token must match as it stands: "4k " fails for its space, and "4K60" is not read as 4K
    // plus 60.
    EXPECT_FALSE(isNoiseToken(word)) << word;
  }
}

// Arbitrary bytes, long names and stray brackets must never crash or loop, and the display name
// is always valid UTF-8.
TEST(DisplayNames, ArbitraryInputIsSafe) {
  // A fixed seed repeats the same names on each run. The standard fixes mt19937's sequence, and
  // plain remainders avoid distributions, whose results vary between libraries.
  std::mt19937 rng(12345);
  const std::string alphabet[] = {"[",      "]",      "(",    ")",  "\u3010", "\u3011",   "\uff08",
                                  "\uff09", ".",      "_",    "-",  " ",      "\t",       "4K",
                                  "vr",     "part",   "1",    "a",  "\xff",   "\xe2\x80", "\u2013",
                                  "|",      "\u3000", ".mp4", "\\", "/"};
  for (int i = 0; i < 3000; ++i) {
    std::string name;
    int pieces = static_cast<int>(rng() % 40);
    for (int k = 0; k < pieces; ++k) name += alphabet[rng() % std::size(alphabet)];
    std::string shown = cleanDisplayName(name);
    // Validity is asked of the display name alone; the two calls after it merely have to return.
    EXPECT_TRUE(isValidUtf8(shown)) << name;
    (void)stripTrailingNoiseTokens(name);
    (void)cleanTokens(name);
  }
  std::string longName;
  // 14 bytes a round make 280,000 in all, enough for work that grows with the square of the length
  // to show.
  for (int i = 0; i < 20000; ++i) longName += "[Tag] Word_4K ";
  longName += ".mkv";
  std::string shown = cleanDisplayName(longName);
  // Each block shrinks to "Word" and one space, so ten characters cover the first two blocks.
  EXPECT_EQ(shown.substr(0, 10), "Word Word ");
  EXPECT_EQ(stripTrailingNoiseTokens(std::string(100000, '4') + " 4K"), std::string(100000, '4'));
  std::string manyTags = "Movie";
  for (int i = 0; i < 50000; ++i) manyTags += ".4K";
  // 50,000 words come off one after another; recursion per word would go that deep.
  EXPECT_EQ(stripTrailingNoiseTokens(manyTags), "Movie");
}

}  // namespace
}  // namespace kelloma
