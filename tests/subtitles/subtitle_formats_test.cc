/*
 * Checks the subtitle parsers and the SRT writer against literal text with exact millisecond
 * results. Tables feed whole documents, from tidy to garbage, to parseSRTOrVTT and parseASS and
 * compare complete cue lists, so order and dropped cues count as much as text. Smaller tables pin
 * down the two time readers, one of which takes unusable parts as zero while the other rejects
 * most malformed times. The writer is checked alone and in a round trip through the SRT parser,
 * and the file tests show how the extension selects a parser.
 */
#include "subtitles/subtitle_formats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kelloma {
namespace {

using Cues = std::vector<SubCue>;

SubCue cue(int64_t s, int64_t e, std::string t) { return SubCue{s, e, std::move(t), ""}; }

// name also becomes the generated test's name, so it must be unique within its suite and hold just
// letters, digits and underscores.
struct ParseCase {
  const char* name;
  std::string input;
  Cues want;
};

// GoogleTest finds this overload by argument-dependent lookup; failures then show the case name
// instead of raw input that may hold NUL or invalid UTF-8.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// ---- SRT and WebVTT ----

class SrtVttParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SrtVttParse, GivesExpectedCues) {
  EXPECT_EQ(parseSRTOrVTT(GetParam().input), GetParam().want);
}

// A block runs to the next blank line, and Unicode blanks count as blank. Everything after its
// time line is text, even another time line. Times need a fraction, padded on the right: 1:02:03,4
// is 3600000 + 120000 + 3000 + 400 = 3723400 ms, while .045 is 45 ms. A cue survives only if it
// ends after it starts and text remains once tags and outer blanks are gone. Survivors are sorted
// by start, then end.
INSTANTIATE_TEST_SUITE_P(
    Cases, SrtVttParse,
    ::testing::Values(
        ParseCase{
            "srt_basic", "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n", {cue(1000, 2500, "Hello")}},
        ParseCase{"vtt_without_hours",
                  "WEBVTT\n\n00:01.000 --> 00:02.500\nHello\n",
                  {cue(1000, 2500, "Hello")}},
        ParseCase{"short_fractions_right_padded",
                  "1\n1:02:03,4 --> 1:02:04,45\nx\n",
                  {cue(3723400, 3724450, "x")}},
        ParseCase{"leading_zero_fraction", "00:00:00.045 --> 00:00:01.5\nx", {cue(45, 1500, "x")}},
        ParseCase{"start_equals_end_dropped", "00:00:01,000 --> 00:00:01,000\nx\n", {}},
        ParseCase{"inverted_times_dropped", "00:00:02,000 --> 00:00:01,000\nx\n", {}},
        ParseCase{"tags_only_dropped", "00:00:01,000 --> 00:00:02,000\n<i></i>\n <b> </b>\n", {}},
        ParseCase{"tags_removed_two_lines_kept",
                  "1\n00:00:01,000 --> 00:00:02,000\n<i>Hello</i>\n<font color=\"#ff0000\">big "
                  "world</font>\n\n",
                  {cue(1000, 2000, "Hello\nbig world")}},
        ParseCase{"tag_only_line_inside_text_skipped",
                  "00:00:01,000 --> 00:00:02,000\nA\n<br/>\nB\n",
                  {cue(1000, 2000, "A\nB")}},
        ParseCase{"vtt_cue_settings_ignored",
                  "WEBVTT\n\nid-1\n00:00:01.000 --> 00:00:02.000 align:start position:10%\nHi\n",
                  {cue(1000, 2000, "Hi")}},
        ParseCase{"vtt_note_and_style_blocks_skipped",
                  "WEBVTT\n\nNOTE a comment\nspanning lines\n\nSTYLE\n::cue { color: red }\n\n"
                  "00:01.000 --> 00:02.000\nOne\n",
                  {cue(1000, 2000, "One")}},
        ParseCase{"blocks_without_blank_line_run_together",
                  "00:00:01,000 --> 00:00:02,000\nA\n00:00:03,000 --> 00:00:04,000\nB\n",
                  {cue(1000, 2000, "A\n00:00:03,000 --> 00:00:04,000\nB")}},
        ParseCase{"whitespace_only_line_ends_block",
                  "00:00:01,000 --> 00:00:02,000\nA\n \t \nB\n",
                  {cue(1000, 2000, "A")}},
        ParseCase{"ideographic_blank_line_ends_block",
                  "00:00:01,000 --> 00:00:02,000\n海の旅\n\u3000\u3000\nB\n",
                  {cue(1000, 2000, "海の旅")}},
        ParseCase{"unicode_blanks_trimmed_inner_ones_kept",
                  "00:00:01,000 --> 00:00:02,000\n\u00a0\u3000Été\u2003\n"
                  "\uff21\uff22\u3000\uff23\u3000\n",
                  {cue(1000, 2000, "Été\n\uff21\uff22\u3000\uff23")}},
        ParseCase{"text_trimmed",
                  "00:00:01,000 --> 00:00:02,000\n   padded  \t\n",
                  {cue(1000, 2000, "padded")}},
        ParseCase{"time_line_without_text_dropped",
                  "00:00:01,000 --> 00:00:02,000\n\n00:00:03,000 --> 00:00:04,000\nB",
                  {cue(3000, 4000, "B")}},
        ParseCase{"sorted_by_start_then_end_overlaps_kept",
                  "00:00:05,000 --> 00:00:06,000\nC\n\n00:00:01,000 --> 00:00:09,000\nB\n\n"
                  "00:00:01,000 --> 00:00:03,000\nA\n",
                  {cue(1000, 3000, "A"), cue(1000, 9000, "B"), cue(5000, 6000, "C")}},
        ParseCase{"tag_with_invalid_utf8_removed",
                  "00:00:01,000 --> 00:00:02,000\n<\xff\xfe>caf\xc3\xa9\n",
                  {cue(1000, 2000, "caf\xc3\xa9")}},
        ParseCase{"empty_input", "", {}},
        ParseCase{"garbage_gives_nothing",
                  std::string("-->\n\n99:99 --> 1\n") + '\0' +
                      "\x01\xff\xfe\n1\n2\n<<<>>>\n00:00:01 --> 00:00:02\nno fraction\n"
                      "00:00:01,000 -> 00:00:02,000\nx",
                  {}},
        ParseCase{"lone_time_line_at_end", "00:00:01,000 --> 00:00:02,000", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SrtVttParseTest, ByteOrderMarkAndCrLfParseLikePlainText) {
  std::string plain =
      "1\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n";
  std::string crlf = "\xEF\xBB\xBF";
  std::string lone = "\xEF\xBB\xBF";
  for (char c : plain) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    lone += c == '\n' ? '\r' : c;
  }
  Cues want = parseSRTOrVTT(plain);
  // Protects want[0] and rules out a match between empty lists, which would prove nothing.
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(want[0].Text, "Hello\nworld");
  EXPECT_EQ(parseSRTOrVTT(crlf), want);
  EXPECT_EQ(parseSRTOrVTT(lone), want);
}

TEST(SrtVttParseTest, LargeRandomishInputDoesNotCrash) {
  std::string junk;
  // The fixed seed gives the same input on each run, so a failure can be repeated; uint32_t
  // arithmetic wraps by definition.
  uint32_t x = 12345;
  for (int i = 0; i < 200000; ++i) {
    x = x * 1103515245 + 12345;
    static const char kAlphabet[] = "0123456789:,.-> \n<>{}\\\r\xff";
    // The low bits of such a generator repeat after short periods, so higher ones are used. The
    // minus one keeps the literal's closing NUL out of the choice.
    junk.push_back(kAlphabet[(x >> 16) % (sizeof kAlphabet - 1)]);
  }
  for (const auto& c : parseSRTOrVTT(junk)) {
    EXPECT_LT(c.StartMs, c.EndMs);
    EXPECT_FALSE(c.Text.empty());
  }
  // Without the section header parseASS would ignore the junk altogether.
  for (const auto& c : parseASS("[Events]\n" + junk)) EXPECT_LT(c.StartMs, c.EndMs);
}

// The hour part arrives with its colon, or empty. A part that is no number counts as zero, so
// "x:", "a", "01" gives 1000. The fraction is read as decimal places: "4" is 400 ms, "45" is 450
// and "045" is 45.
TEST(ParseTimePartMsTest, Table) {
  struct Case {
    const char *h, *m, *s, *f;
    int64_t want;
  } cases[] = {
      {"", "00", "01", "000", 1000},
      {"1:", "02", "03", "4", 3723400},
      {"01:", "2", "03", "45", 3723450},
      {"", "00", "00", "045", 45},
      {"", "00", "00", "5", 500},
      {"x:", "a", "01", "", 1000},
      {"", "", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseTimePartMs(c.h, c.m, c.s, c.f), c.want)
        << c.h << c.m << ":" << c.s << "," << c.f;
  }
}

// All three fields must be present and numeric, and blanks are allowed only around the whole time.
// The fraction is lenient: extra digits are cut, so .1234 gives 123 ms, and an empty or unreadable
// one counts as zero. Overflow is rejected in two places: twenty nines do not fit in int64_t, and
// 9999999999999 hours do, but times 3600000 they come to about 3.6e19, beyond its limit of about
// 9.2e18.
TEST(ParseAssTimeMsTest, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0:00:05", 5000},
      {"0:05.00", std::nullopt},
      {"1:02:03.45", 3723450},
      {" 0:00:01.5 ", 1500},
      {"0:00:01.1234", 1123},
      {"0:00:01.xx", 1000},
      {"0:00:01.", 1000},
      {"a:00:01.00", std::nullopt},
      {"0: 00:01.00", std::nullopt},
      {"0:00:.50", std::nullopt},
      {"0:0:0:0", std::nullopt},
      {"", std::nullopt},
      {"-1:00:00.00", std::nullopt},
      {"99999999999999999999:00:00", std::nullopt},
      {"9999999999999:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAssTimeMs(c.in), c.want) << "'" << c.in << "'";
}

// ---- ASS / SSA ----

const char kAssHead[] =
    "[Script Info]\nTitle: t\nDialogue: 0,0:00:00.00,0:00:09.00,Default,,0,0,0,,before events\n\n"
    "[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// kAssHead holds a Dialogue line before [Events], so each case built on it also checks that events
// outside that section give no cue.
class AssParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AssParse, GivesExpectedCues) { EXPECT_EQ(parseASS(GetParam().input), GetParam().want); }

// Format sets the columns and caps the split: with Start, End, Style, Text a line is cut into
// four, so "a, b, c" stays whole. With no Format line, Start is the second field and Text the
// tenth. A Format lacking Text keeps the earlier Text position, which a short line does not reach,
// so it is dropped. An escaped \N consumes two characters only: \\N leaves one backslash before
// the line break. Angle-bracket tags stay, unlike in SRT.
INSTANTIATE_TEST_SUITE_P(
    Cases, AssParse,
    ::testing::Values(
        ParseCase{"override_blocks_and_comma_in_text",
                  std::string(kAssHead) +
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}Hello, "
                      "world{\\i0}\\Nbye\n",
                  {cue(1000, 2000, "Hello, world\nbye")}},
        ParseCase{"events_outside_section_and_comments_ignored",
                  std::string(kAssHead) +
                      "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,note\n"
                      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,in\n"
                      "[Fonts]\nDialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,after\n",
                  {cue(3000, 4000, "in")}},
        ParseCase{"lower_case_header_default_layout",
                  "[events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,hi\n",
                  {cue(1000, 2000, "hi")}},
        ParseCase{"reordered_format_limits_split",
                  "[Events]\nFormat: Start, End, Style, Text\n"
                  "Dialogue: 0:00:01.00,0:00:02.00,Default,a, b, c\n",
                  {cue(1000, 2000, "a, b, c")}},
        ParseCase{"format_without_text_keeps_old_column",
                  "[Events]\nFormat: Start, End\nDialogue: 0:00:01.00,0:00:02.00,x\n",
                  {}},
        ParseCase{"hard_space_and_lower_n",
                  "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,a\\hb\\nc\\\\Nd\n",
                  {cue(1000, 2000, "a b\nc\\\nd")}},
        ParseCase{"angle_tags_kept",
                  "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,<b>x</b>\n",
                  {cue(1000, 2000, "<b>x</b>")}},
        ParseCase{"override_only_text_dropped",
                  "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,{\\pos(1,2)} \\h \n",
                  {}},
        ParseCase{"too_few_fields_dropped", "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D\n", {}},
        ParseCase{"bad_or_inverted_times_dropped",
                  "[Events]\nDialogue: 0,0:05.00,0:00:02.00,D,,0,0,0,,a\n"
                  "Dialogue: 0,0:00:03.00,0:00:02.00,D,,0,0,0,,b\n"
                  "Dialogue: 0,0:00:02.00,0:00:02.00,D,,0,0,0,,c\n",
                  {}},
        ParseCase{"unicode_blanks_trimmed",
                  "[Events]\n\u3000Format: Start, End, \u00a0Text\u3000\n"
                  "Dialogue: 0:00:01.00,0:00:02.00,\u3000{\\i1}字幕\u2003\n",
                  {cue(1000, 2000, "字幕")}},
        ParseCase{"trimmed_times_and_rest",
                  "[Events]\n  Dialogue:   0, 0:00:01.00 ,0:00:02.00,D,,0,0,0,,  x  \n",
                  {cue(1000, 2000, "x")}},
        ParseCase{"sorted_by_start_then_end",
                  "[Events]\nDialogue: 0,0:00:05.00,0:00:06.00,D,,0,0,0,,c\n"
                  "Dialogue: 0,0:00:01.00,0:00:04.00,D,,0,0,0,,b\n"
                  "Dialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,a\n",
                  {cue(1000, 2000, "a"), cue(1000, 4000, "b"), cue(5000, 6000, "c")}},
        ParseCase{"garbage_inside_events",
                  std::string("[Events]\nDialogue:\nDialogue:,,,,,,,,,,,,\nFormat:\n"
                              "Dialogue: 0:00:01.00\n") +
                      '\0' + "\xff{}\\N[\nFormat: ,,,\nDialogue: a,b,c,d\n",
                  {}},
        ParseCase{"empty_input", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssParseTest, ByteOrderMarkAndCrLfParseLikePlainText) {
  std::string plain = std::string(kAssHead) +
                      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,one\\Ntwo\n"
                      "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,three\n";
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Cues want = parseASS(plain);
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(parseASS(crlf), want);
}

TEST(AssParseTest, LineLongerThan64KiBEndsTheParse) {
  // sec must stay between 0 and 8, since both times paste it or sec + 1 after a fixed 0.
  auto event = [](int sec, const std::string& text) {
    return "Dialogue: 0,0:00:0" + std::to_string(sec) + ".00,0:00:0" + std::to_string(sec + 1) +
           ".00,D,,0,0,0,," + text + "\n";
  };
  // A comment line of exactly 64 KiB is still read; the parse goes on past it.
  std::string atLimit =
      "[Events]\n" + event(1, "a") + "; " + std::string(65534, 'x') + "\n" + event(3, "b");
  // The comment line has 2 + 65534 = 65536 bytes, not counting its line end.
  EXPECT_EQ(parseASS(atLimit).size(), 2u);
  // One byte more ends it; the cue before the long line is kept.
  std::string over =
      "[Events]\n" + event(1, "a") + "; " + std::string(65535, 'x') + "\n" + event(3, "b");
  EXPECT_EQ(parseASS(over), (Cues{cue(1000, 2000, "a")}));
  // A long event line is not a cue either.
  std::string longEvent = "[Events]\n" + event(1, std::string(70000, 'y')) + event(3, "b");
  // The first event is itself too long, so nothing was collected before the stop and "b" is never
  // reached.
  EXPECT_TRUE(parseASS(longEvent).empty());
}

// ---- SRT writing ----

TEST(FormatSRTTimeTest, Table) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {
      {-40, "00:00:00,000"},   {0, "00:00:00,000"},          {3723004, "01:02:03,004"},
      {59999, "00:00:59,999"}, {360000000, "100:00:00,000"}, {INT64_MIN, "00:00:00,000"},
  };
  // Negative times come out as zero, including INT64_MIN, whose negation does not fit in int64_t.
  // Hours take at least two digits and grow as needed: 360000000 / 3600000 = 100.
  for (const auto& c : cases) EXPECT_EQ(formatSRTTime(c.ms), c.want) << c.ms;
}

TEST(FormatSRTTest, BlocksNumberedByPositionWithBilingualLine) {
  // A block's number is the cue's place in this list, counted from one, and skipped cues leave a
  // gap: the first and fifth are blank, so 2, 3, 4 and 6 are written. The fourth field becomes a
  // line below the text, or no line when it is blank.
  Cues cues{cue(0, 1000, "  \n "),
            cue(1000, 2500, "  Hello\nworld "),
            SubCue{3000, 4000, "你好", "  hello "},
            SubCue{5000, 6000, "x", " \t"},
            cue(6000, 7000, "\u3000\u3000"),
            SubCue{7000, 8000, "\u00a0y\u3000", "\u3000"}};
  EXPECT_EQ(formatSRT(cues),
            "2\n00:00:01,000 --> 00:00:02,500\nHello\nworld\n\n"
            "3\n00:00:03,000 --> 00:00:04,000\n你好\nhello\n\n"
            "4\n00:00:05,000 --> 00:00:06,000\nx\n\n"
            "6\n00:00:07,000 --> 00:00:08,000\ny\n\n");
  EXPECT_EQ(formatSRT({}), "");
}

TEST(FormatSRTTest, ParsesBackToTheSameCues) {
  // The round trip is exact because these cues are sorted, trimmed and have no second-language
  // text; such a line would come back as part of Text. The first cue lasts 1 ms, the shortest that
  // is kept.
  Cues cues{cue(0, 1, "a"), cue(1000, 2500, "two\nlines"), cue(3723004, 3800000, "later")};
  EXPECT_EQ(parseSRTOrVTT(formatSRT(cues)), cues);
}

// ---- files ----

TEST(SubtitleFileTest, ExtensionChoosesTheParser) {
  testing::TempDir dir;
  std::string ass = "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,ass\n";
  std::string srt = "00:00:01,000 --> 00:00:02,000\nsrt\n";
  struct Case {
    const char* name;
    std::string content;
    Cues want;
  } cases[] = {
      {"a.ass", ass, {cue(1000, 2000, "ass")}},
      {"b.SSA", ass, {cue(1000, 2000, "ass")}},
      {"c.srt", srt, {cue(1000, 2000, "srt")}},
      {"d.vtt", "WEBVTT\n\n" + srt, {cue(1000, 2000, "srt")}},
      {"e", srt, {cue(1000, 2000, "srt")}},
      {"f.srt", ass, {}},
  };
  // The name alone decides: ASS text in f.srt goes to the SRT parser and yields nothing, and a
  // name without an extension is read as SRT or WebVTT.
  for (const auto& c : cases) {
    auto got = parseSubtitleFile(dir.write(c.name, c.content));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(SubtitleFileTest, ReadErrorIsReturned) {
  testing::TempDir dir;
  auto missing = parseSubtitleFile(dir.sub("nope.srt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("nope.srt"), std::string::npos);
  // A folder with a subtitle name must give an error, not an empty cue list.
  EXPECT_FALSE(parseSubtitleFile(dir.mkdir("folder.srt")).ok());
}

TEST(SubtitleExtensionTest, Table) {
  // Only the last extension of the last path element counts, in either letter case. A bare ".srt"
  // passes, although std::filesystem::path reports no extension for such a name.
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"a.srt", true},  {"a.VTT", true}, {"x/y.Ass", true},    {"a.ssa", true},
               {"a.sub", false}, {"srt", false},  {"a.srt.txt", false}, {"dir.srt/a", false},
               {".srt", true},   {"a.", false}};
  for (const auto& c : cases) EXPECT_EQ(hasSubtitleExtension(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace kelloma
