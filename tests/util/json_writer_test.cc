#include "util/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/json.h"

namespace kelloma {
namespace {

// Writes value with the writer: the text must be what the document encoder gives for the same
// value, so a reply written either way reads the same.
void writeValue(JSONWriter& out, const ordered_json& v) {
  if (v.is_object()) {
    out.beginObject();
    for (const auto& [k, member] : v.items()) {
      out.key(k);
      writeValue(out, member);
    }
    out.endObject();
  } else if (v.is_array()) {
    out.beginArray();
    for (const auto& item : v) writeValue(out, item);
    out.endArray();
  } else if (v.is_string()) {
    out.value(v.get_ref<const std::string&>());
  } else if (v.is_boolean()) {
    out.value(v.get<bool>());
  } else if (v.is_number_float()) {
    out.value(v.get<double>());
  } else {
    out.value(v.get<int64_t>());
  }
}

TEST(JSONWriterTest, WritesWhatTheDocumentEncoderWrites) {
  const ordered_json cases[] = {
      ordered_json::object(),
      ordered_json::array(),
      ordered_json{{"entries", ordered_json::array()}, {"mode", "flat"}},
      ordered_json{{"name", "Ocean \"Trip\" \\ 8K"}, {"size", int64_t{5368709120}}},
      ordered_json{{"ctl",
                    "a\x01"
                    "b\tc\nd\re\bf\fg\x1f"}},
      ordered_json{{"text", "海の旅 — ça va ✓ 🎬"}, {"slash", "a/b"}},
      ordered_json{{"d", 102.0}, {"e", 0.1}, {"f", 1e300}, {"g", -2.5e-7}, {"h", 5400.04}},
      ordered_json{{"n", int64_t{-9223372036854775807LL - 1}}, {"t", true}, {"u", false}},
      ordered_json{{"nested", {{"a", {1, 2, {{"b", ordered_json::array()}}}}, {"c", "d"}}}},
      ordered_json::array({ordered_json::object(), ordered_json::array(), "x", 1, 2.5}),
  };
  for (const auto& c : cases) {
    std::string text;
    JSONWriter out(text);
    writeValue(out, c);
    EXPECT_EQ(text, encodeJSON(c));
  }
}

TEST(JSONWriterTest, ListsAndNumbersWithoutAJSONForm) {
  std::string text;
  JSONWriter out(text);
  out.beginObject();
  out.member("paths", std::vector<std::string>{"a", "b\"c"});
  out.member("none", std::vector<std::string>{});
  out.member("durations", std::vector<double>{1.5, 2.0});
  out.member("nan", std::numeric_limits<double>::quiet_NaN());
  out.member("inf", std::numeric_limits<double>::infinity());
  out.member("plain", "text");
  out.endObject();
  EXPECT_EQ(text, R"({"paths":["a","b\"c"],"none":[],"durations":[1.5,2.0],"nan":null,"inf":null,)"
                  R"("plain":"text"})");
}

TEST(JSONWriterTest, BytesThatAreNoUTF8BecomeReplacementCharacters) {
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
    auto parsed = ordered_json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    std::string back = parsed[0];
    EXPECT_EQ(back.find('\xff'), std::string::npos);
    if (c.find('\0') == std::string::npos) {
      EXPECT_NE(back.find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD in " << text;
    } else {
      EXPECT_EQ(back, c) << "a NUL is valid text, escaped";
    }
  }
}

}  // namespace
}  // namespace kelloma
