/*
 * Checks the cleaning of recognized cues in two steps: telling filler and looping text from
 * speech, and turning a raw cue list into a sorted one without repeats, overlaps or odd durations.
 * The second builds on the first, as a cue holding only filler disappears from the list. Times are
 * in milliseconds.
 */
#include "subtitles/cue_cleaning.h"

#include <gtest/gtest.h>

namespace kelloma {
namespace {

// A loop is a unit of one to six characters said five times in a row, so period 3 needs 3 × 5 = 15
// characters. Stock phrases match regardless of case, and text left empty after stripping its
// edges counts as filler.
TEST(IsHallucinationTextTest, Table) {
  struct Case {
    const char* text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"ははははは", true},            // one character five times
           {"ああああ", false},             // only four
           {"あいあいあいあいあい", true},  // period 2, ten characters
           {"abcabcabcabc", false},         // period 3 needs fifteen
           {"abcabcabcabcabc", true},
           {"abcdefabcdefabcdefabcdefabcdef", true},        // period 6, thirty characters
           {"abcdefgabcdefgabcdefgabcdefgabcdefg", false},  // period 7 is not looked for
           {"♪♪", true},  // nothing left after the edge characters
           {"「…」", true},
           {"   ", true},
           {"", true},
           {"Thanks for watching!", true},
           {"THANK YOU FOR WATCHING", true},
           {"Subtitles by the Amara.org community", true},
           {"www.AMARA.ORG", true},
           {"ご視聴ありがとうございました", true},
           {"MBC 뉴스 이덕영입니다", true},
           {"こんにちは", false},
           {"Hello there.", false},
           {"!!ははははは!!", true},  // edge characters stripped before the repetition test
           {"はは、ははは", false},   // an inner comma breaks the repetition
       }) {
    EXPECT_EQ(isHallucinationText(c.text), c.want) << c.text;
  }
}

SubCue cue(int64_t s, int64_t e, const std::string& t) { return SubCue{s, e, t, ""}; }

TEST(CleanAndDedupeCuesTest, Cases) {
  struct Case {
    const char* name;
    std::vector<SubCue> in, want;
  };
  // Repeats compare without case. One that overlaps the kept cue goes at once, otherwise the
  // second stays and the third goes. The gap counts from the last kept cue: 4500 - 2000 = 2500 ms
  // lets the line return. A cue without positive length gets 1200 ms, a long one is cut to 7500
  // ms, and an overlap ends where the next cue starts.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}},
           {"overlapping repeat across chunks",
            {cue(1000, 3000, "Hello"), cue(2500, 4000, "hello")},
            {cue(1000, 3000, "Hello")}},
           {"a line may follow itself once",
            {cue(0, 1000, "Yes"), cue(1100, 2000, "Yes"), cue(2100, 3000, "Yes")},
            {cue(0, 1000, "Yes"), cue(1100, 2000, "Yes")}},
           {"a gap of 2.5 s allows the repeat again",
            {cue(0, 1000, "Yes"), cue(1100, 2000, "Yes"), cue(2100, 3000, "Yes"),
             cue(4500, 5000, "Yes")},
            {cue(0, 1000, "Yes"), cue(1100, 2000, "Yes"), cue(4500, 5000, "Yes")}},
           {"no length", {cue(5000, 5000, "a b")}, {cue(5000, 6200, "a b")}},
           {"reversed", {cue(5000, 4000, "x")}, {cue(5000, 6200, "x")}},
           {"too long", {cue(0, 20000, "long")}, {cue(0, 7500, "long")}},
           {"overlap shortened",
            {cue(0, 2100, "one"), cue(2000, 3000, "two")},
            {cue(0, 2000, "one"), cue(2000, 3000, "two")}},
           {"sorted, spaces collapsed, filler dropped",
            {cue(5000, 6000, "  second \t\n line "), cue(1000, 2000, "♪♪"), cue(0, 900, "first")},
            {cue(0, 900, "first"), cue(5000, 6000, "second line")}},
       }) {
    EXPECT_EQ(cleanAndDedupeCues(c.in), c.want) << c.name;
  }
}

TEST(CleanAndDedupeCuesTest, KeepsSecondText) {
  // Cleaning trims the main text and must carry the second text along with its cue.
  auto out = cleanAndDedupeCues({SubCue{0, 1000, " 訳 ", "original"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text, "訳");
  EXPECT_EQ(out[0].SubText, "original");
}

}  // namespace
}  // namespace kelloma
