/*
 * Checks the project's JSON writer against the JSON library and against fixed texts. Text without
 * fractional numbers must match the library byte for byte, while doubles, empty lists and invalid
 * UTF-8 follow rules of their own, pinned here by tables. Where it matters, the output is parsed
 * again to show that it is valid JSON and keeps its values.
 */
#include "util/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/json.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// The text the JSON library itself writes; without fractional numbers ours must be the same, so
// a reply written by either reads the same.
template <typename Document>
std::string libraryText(const Document& v, int indent) {
  // The replace handler matters for invalid UTF-8: the library's default would throw instead of
  // writing U+FFFD.
  return v.dump(indent, ' ', false, Document::error_handler_t::replace);
}

TEST(JSONWriterTest, WritesWhatTheLibraryWritesSaveNumbers) {
  const ordered_json cases[] = {
      ordered_json::object(),
      ordered_json::array(),
      nullptr,
      ordered_json{{"entries", ordered_json::array()}, {"mode", "flat"}},
      ordered_json{{"name", "Ocean \"Trip\" \\ 8K"}, {"size", int64_t{5368709120}}},
      ordered_json{{"ctl",
                    "a\x01"
                    "b\tc\nd\re\bf\fg\x1f"}},
      ordered_json{{"text", "海の旅 — ça va ✓ 🎬"}, {"slash", "a/b"}},
      ordered_json{{"n", int64_t{-9223372036854775807LL - 1}}, {"t", true}, {"u", false}},
      ordered_json{{"big", uint64_t{18446744073709551615ULL}}, {"none", nullptr}},
      ordered_json{{"nested", {{"a", {1, 2, {{"b", ordered_json::array()}}}}, {"c", "d"}}}},
      ordered_json::array({ordered_json::object(), ordered_json::array(), "x", 1, -2}),
  };
  for (const auto& c : cases) {
    // For the library, -1 means one compact line, 0 means line breaks without indentation, and 2
    // indents each level by two spaces.
    for (int indent : {-1, 0, 2}) {
      EXPECT_EQ(encodeJSON(c, indent), libraryText(c, indent)) << indent;
      // Converting to json sorts the keys, where ordered_json keeps them as inserted, so both
      // document types are covered.
      EXPECT_EQ(encodeJSON(json(c), indent), libraryText(json(c), indent)) << indent;
    }
  }
}

TEST(JSONWriterTest, NumbersInTheirShortestPlainForm) {
  // The table fixes where exponents begin: 1e20 is written out in full but 1e21 is not, and
  // 0.000001 stays plain while -2.5e-7 does not. Whole numbers lose their fraction, and negative
  // zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {12.0, "12"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3.0, "-3"},
      {5400.04, "5400.04"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e300, "1e+300"},
      {0.000001, "0.000001"},
      {-2.5e-7, "-2.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : cases) {
    std::string text;
    JSONWriter(text).value(d);
    EXPECT_EQ(text, want);
    EXPECT_EQ(encodeJSON(ordered_json{{"d", d}}), std::string(R"({"d":)") + want + "}");
    // NaN and infinity became null, which cannot be read back as a double. The finite values must
    // return exactly, so the short form may not lose a digit that matters.
    if (std::isfinite(d)) {
      EXPECT_EQ(json::parse(text).get<double>(), d) << want;
    }
  }
}

// An empty vector passed to member is written as null, while an array opened and closed by hand
// stays [].
TEST(JSONWriterTest, ListsAndNumbersWithoutAJSONForm) {
  std::string text;
  JSONWriter out(text);
  out.beginObject();
  out.member("paths", std::vector<std::string>{"a", "b\"c"});
  out.member("none", std::vector<std::string>{});
  out.member("noDurations", std::vector<double>{});
  out.member("durations", std::vector<double>{1.5, 2.0, 0.0});
  out.member("nan", std::numeric_limits<double>::quiet_NaN());
  out.member("inf", std::numeric_limits<double>::infinity());
  out.member("plain", "text");
  out.key("always");
  out.beginArray();
  out.endArray();
  out.endObject();
  EXPECT_EQ(text, R"({"paths":["a","b\"c"],"none":null,"noDurations":null,"durations":[1.5,2,0],)"
                  R"("nan":null,"inf":null,"plain":"text","always":[]})");
}

struct Item {
  int N;
};
ordered_json toJSON(const Item& i) { return ordered_json{{"n", i.N}}; }

TEST(JSONWriterTest, ListsForRepliesAreNullWhenEmpty) {
  auto items = [](std::vector<int> ns) {
    std::vector<Item> out;
    for (int n : ns) out.push_back({n});
    return out;
  };
  EXPECT_EQ(encodeJSON(toJSONList(items({}))), "null");
  EXPECT_EQ(encodeJSON(toJSONList(items({3, 4}))), R"([{"n":3},{"n":4}])");
}

TEST(JSONWriterTest, BytesThatAreNoUTF8BecomeReplacementCharacters) {
  // The string with the NUL gives its length, 3 + 1 + 4 = 8, because a plain literal would end at
  // the NUL.
  const std::string cases[] = {
      "Film\xff.mkv",      "\xc3",
      "a\xe2\x82",         "\xed\xa0\x80 surrogate",
      "\xc0\xaf overlong", std::string("nul\0byte", 8),
  };
  for (const auto& c : cases) {
    std::string text;
    JSONWriter out(text);
    out.beginArray();
    out.value(c);
    out.endArray();
    // Parsing without exceptions yields a discarded value for bad JSON, so the assertion below can
    // print the text.
    auto parsed = ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    std::string back = parsed[0];
    EXPECT_EQ(back.find('\xff'), std::string::npos);
    if (c.find('\0') == std::string::npos) {
      EXPECT_NE(back.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in " << text;
      // For example, a followed by the cut-off pair e2 82 comes back as a and two U+FFFD, one for
      // each byte.
      EXPECT_EQ(back, toValidUtf8(c)) << "each stray byte one U+FFFD, the rest kept";
    } else {
      EXPECT_EQ(back, c) << "a NUL is valid text, escaped";
    }
  }
}

}  // namespace
}  // namespace kelloma
