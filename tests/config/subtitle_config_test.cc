/*
 * Checks how subtitle settings are read, normalised, shown and updated. Reading from JSON only
 * fills in what is present, and normalizeSubtitleConfig then supplies defaults and cleans the
 * values, so the two are tested apart. The public form replaces keys with flags. The update tests
 * start from stored values that differ from the defaults, so a result shows whether a member was
 * kept, replaced or reset.
 */
#include "config/subtitle_config.h"

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "support/temp_dir.h"

namespace kelloma {
namespace {

TEST(SubtitleConfigTest, Normalisation) {
  SubtitleConfig in;
  // Engine and mode must match a known name exactly. Other capitals or an unknown word select the
  // default instead of an error.
  in.ASREngine = "OpenAI_HTTP";
  in.TranslateMode = "off";
  // Outer blanks are trimmed and then all trailing slashes, two of them here; the slashes after
  // "http:" stay.
  in.ASRApiURL = " http://192.168.1.20:8000/v1// ";
  in.TranslateURL = "https://x/";
  in.WhisperModel = "   ";
  in.VADModel = "";
  in.LlamaModel = " my-model.gguf ";
  in.WhisperBin = "  /opt/w/whisper-cli ";
  in.ASRApiKey = " sk-1 ";
  in.TranslateEnabled = false;
  in.SourceLang = "\t";
  in.TargetLang = "en";
  SubtitleConfig out = normalizeSubtitleConfig(in);
  EXPECT_EQ(out.ASREngine, "whisper_cpp");
  EXPECT_EQ(out.TranslateMode, "local_llama");
  EXPECT_EQ(out.ASRApiURL, "http://192.168.1.20:8000/v1");
  EXPECT_EQ(out.TranslateURL, "https://x");
  EXPECT_EQ(out.WhisperModel, "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(out.VADModel, "ggml-silero-v6.2.0.bin");
  EXPECT_EQ(out.LlamaModel, " my-model.gguf ");  // trimmed only where it is used
  EXPECT_EQ(out.WhisperBin, "/opt/w/whisper-cli");
  EXPECT_EQ(out.ASRApiKey, "sk-1");
  EXPECT_FALSE(out.TranslateEnabled);
  EXPECT_EQ(out.SourceLang, "ja");
  EXPECT_EQ(out.TargetLang, "en");
  // The switches were left unset, and an unset one gets its own default: off for this one, on for
  // the next.
  EXPECT_EQ(out.AutoPregen, std::optional(false));
  EXPECT_EQ(out.PauseOnFullscreen, std::optional(true));

  // A single leading blank is enough to miss the match, as this value is not trimmed.
  in.ASREngine = " openai_http";
  EXPECT_EQ(normalizeSubtitleConfig(in).ASREngine, "whisper_cpp");
  in.ASREngine = "openai_http";
  in.TranslateMode = "openai_http";
  in.AutoPregen = true;
  in.PauseOnFullscreen = false;
  out = normalizeSubtitleConfig(in);
  EXPECT_EQ(out.ASREngine, "openai_http");
  EXPECT_EQ(out.TranslateMode, "openai_http");
  EXPECT_EQ(out.AutoPregen, std::optional(true));
  EXPECT_EQ(out.PauseOnFullscreen, std::optional(false));
}

TEST(SubtitleConfigTest, UnicodeBlanksCountAsBlank) {
  SubtitleConfig in;
  in.WhisperModel = "\u3000\u3000";
  in.SourceLang = "\u00a0";
  in.TargetLang = "\u3000";
  in.ASRApiURL = "\u3000http://x/v1/\u3000";
  in.ASRApiKey = "\u2003sk-1\u3000";
  in.WhisperBin = "\u3000/opt/whisper\u3000";
  in.TranslateModel = "\u3000qwen\u00a0";
  SubtitleConfig out = normalizeSubtitleConfig(in);
  EXPECT_EQ(out.WhisperModel, "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(out.SourceLang, "ja");
  EXPECT_EQ(out.TargetLang, "zh-CN");
  EXPECT_EQ(out.ASRApiURL, "http://x/v1");
  EXPECT_EQ(out.ASRApiKey, "sk-1");
  EXPECT_EQ(out.WhisperBin, "/opt/whisper");
  EXPECT_EQ(out.TranslateModel, "qwen");
}

// The target language names cache files: any one path element is kept as given, anything that
// could lead into another folder falls back to the default.
TEST(SubtitleConfigTest, TargetLanguageIsOnePathElement) {
  // A slash, a backslash, a NUL, or a name that is exactly "." or ".." is refused. Dots elsewhere
  // are harmless, so "a..b" and "..." pass. An accepted value keeps its outer blanks, and one made
  // of nothing but blanks counts as missing. The NUL case passes its length, since the literal
  // would otherwise end at "en".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"简体中文", "简体中文"},
      {"Traditional Chinese", "Traditional Chinese"},
      {" pt-BR ", " pt-BR "},
      {"zh.CN", "zh.CN"},
      {"a..b", "a..b"},
      {"...", "..."},
      {"../x", "zh-CN"},
      {"x/../../../escaped", "zh-CN"},
      {"zh/CN", "zh-CN"},
      {"zh\\CN", "zh-CN"},
      {"..", "zh-CN"},
      {".", "zh-CN"},
      {std::string("en\0x", 4), "zh-CN"},
      {" \t", "zh-CN"},
  };
  for (const auto& [in, want] : cases) {
    SubtitleConfig c;
    c.TargetLang = in;
    EXPECT_EQ(normalizeSubtitleConfig(c).TargetLang, want) << in;
  }
}

TEST(SubtitleConfigTest, ReadingGivesMissingMembersEmptyAndRefusesWrongTypes) {
  // Member names match in any case and unknown ones are ignored. Missing text stays empty here,
  // not defaulted, so that an update can tell what was left out.
  auto cfg = subtitleConfigFromJSON(json{{"ASRENGINE", "openai_http"}, {"whatever", 1}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ASREngine, "openai_http");
  EXPECT_FALSE(cfg->TranslateEnabled);
  EXPECT_EQ(cfg->LlamaModel, "");
  EXPECT_FALSE(cfg->AutoPregen.has_value());
  EXPECT_FALSE(subtitleConfigFromJSON(json{{"translateEnabled", "yes"}}).ok());
  EXPECT_FALSE(subtitleConfigFromJSON(json::array()).ok());
}

TEST(SubtitleConfigTest, PublicFormHidesKeys) {
  SubtitleConfig c = normalizeSubtitleConfig(SubtitleConfig{});
  // Set after normalising, so the secret is surely present in the value being converted.
  c.ASRApiKey = "sk-secret";
  auto j = toJSON(toPublic(c));
  std::string text = encodeJSON(j);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(j["hasAsrApiKey"], true);
  EXPECT_EQ(j["hasTranslateKey"], false);
  // The count is fixed so that a member added to the public form, perhaps a secret one, does not
  // go unnoticed.
  EXPECT_EQ(j.size(), 18u);
  EXPECT_EQ(j.begin().key(), "asrEngine");
}

class SubtitleUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stored model, program path and switch are set apart from what an empty request would
    // yield.
    SubtitleConfig stored = defaultSubtitleConfig();
    stored.ASRApiKey = "sk-asr";
    stored.TranslateKey = "sk-tr";
    stored.AutoPregen = true;
    stored.LlamaModel = "Other.gguf";
    stored.WhisperBin = "/opt/whisper-cli";
    s.apply(false, "PC", {}, stored, {});
  }
  testing::TempDir tmp;
  ConfigStore s{tmp.path()};
};

TEST_F(SubtitleUpdateTest, KeysKeptClearedOrReplaced) {
  // An empty key in a request means "unchanged", because the public form never gives the caller
  // the real key to send back. Removing one therefore takes the marker "__CLEAR__".
  SubtitleConfig in = *subtitleConfigFromJSON(json::object());
  auto out = s.updateSubtitleConfig(in);
  EXPECT_EQ(out.ASRApiKey, "sk-asr");
  EXPECT_EQ(out.TranslateKey, "sk-tr");
  in.ASRApiKey = "__CLEAR__";
  in.TranslateKey = "sk-new";
  out = s.updateSubtitleConfig(in);
  EXPECT_EQ(out.ASRApiKey, "");
  EXPECT_EQ(out.TranslateKey, "sk-new");
  EXPECT_EQ(s.subtitleConfig().TranslateKey, "sk-new");
}

TEST_F(SubtitleUpdateTest, OmittedMembersFallBackButSwitchesAreKept) {
  auto out = s.updateSubtitleConfig(*subtitleConfigFromJSON(json::object()));
  EXPECT_EQ(out.AutoPregen, std::optional(true));  // absent: kept
  EXPECT_EQ(out.PauseOnFullscreen, std::optional(true));
  EXPECT_FALSE(out.TranslateEnabled);  // absent: false
  // The stored "Other.gguf" is not kept: an omitted model returns to its default, and an omitted
  // program path becomes empty.
  EXPECT_EQ(out.LlamaModel, "Qwen3-8B-Q4_K_M.gguf");
  EXPECT_EQ(out.VADModel, "ggml-silero-v6.2.0.bin");
  EXPECT_EQ(out.ASRApiModel, "whisper-1");
  EXPECT_EQ(out.WhisperBin, "");
  EXPECT_EQ(out.LlamaBin, "");
  // An explicit false must win over the stored true, which is why the switch is optional: a plain
  // bool could not tell false from absent.
  auto off = s.updateSubtitleConfig(*subtitleConfigFromJSON(json{{"autoPregen", false}}));
  EXPECT_EQ(off.AutoPregen, std::optional(false));
}

}  // namespace
}  // namespace kelloma
