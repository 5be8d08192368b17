#include "subtitles/generation_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "library/library_dir.h"
#include "library/media_tools.h"
#include "platform/file_io.h"
#include "platform/temp_files.h"
#include "subtitles/audio_chunks.h"
#include "subtitles/cache_dir_claim.h"
#include "subtitles/cue_cleaning.h"
#include "subtitles/openai_asr.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_formats.h"
#include "subtitles/translate.h"
#include "subtitles/whisper_cpp.h"
#include "util/local_time.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

int64_t nowUnix() { return unixSeconds(std::chrono::system_clock::now()); }

std::vector<SubCue> sortedByStart(std::vector<SubCue> cues) {
  std::stable_sort(cues.begin(), cues.end(),
                   [](const SubCue& a, const SubCue& b) { return a.StartMs < b.StartMs; });
  return cues;
}

// The cache directory of one generation and the revision of its flushes.
class CacheWriter {
 public:
  CacheWriter(const SubCacheDir& cache, const GenerationTicket& ticket,
              const std::string& videoPath, const SubtitleConfig& settings)
      : cache_(cache),
        partName_(baseName(videoPath)),
        settings_(settings),
        rev_(nowUnix()),
        claim_(cache.Dir, ticket) {}

  // Rewrites the whole set: the source-language track, the translated and bilingual ones when
  // there are any, and "meta.json" last. Write errors are ignored: the next flush tries again.
  void flush(const std::vector<SubCue>& source, const std::vector<SubCue>& translated,
             const std::vector<SubCue>& bilingual, bool complete, int64_t coveredMs) {
    ++rev_;
    (void)claim_.writeIfOwner([&] {
      std::vector<SubCue> orig = cleanAndDedupeCues(source);
      put(kOrigCuesFile, encodeJSON(toJSON(orig)));
      put(kOrigSrtFile, formatSRT(orig));
      const std::string& lang = settings_.TargetLang;
      // The language becomes part of file names: one that is not a single path element could
      // write outside the cache directory, so its tracks are not written at all.
      const bool nameable = isSinglePathElement(lang);
      if (nameable && !translated.empty()) {
        std::vector<SubCue> sorted = sortedByStart(translated);
        put(translatedCuesFile(lang), encodeJSON(toJSON(sorted)));
        put(translatedSrtFile(lang), formatSRT(sorted));
      }
      if (nameable && !bilingual.empty()) {
        std::vector<SubCue> sorted = sortedByStart(bilingual);
        put(bilingualCuesFile(lang), encodeJSON(toJSON(sorted)));
        put(bilingualSrtFile(lang), formatSRT(sorted));
      }
      SubCacheMeta meta{cache_.Fingerprint,
                        partName_,
                        settings_.SourceLang,
                        settings_.TargetLang,
                        settings_.WhisperModel,
                        rev_,
                        complete,
                        coveredMs,
                        nowUnix()};
      (void)writeSubCacheMeta(cache_.Dir, meta);
    });
  }

 private:
  void put(const std::string& name, const std::string& data) {
    (void)writeFileAtomic(joinPath(cache_.Dir, name), data);
  }

  SubCacheDir cache_;
  std::string partName_;
  const SubtitleConfig& settings_;
  int64_t rev_;
  CacheDirClaim claim_;
};

void report(const GenerateProgressFn& progress, int percent, const std::string& phase,
            const std::string& text) {
  if (progress) progress(percent, phase, text);
}

Result<std::vector<SubCue>> recognise(const GenerationPlan& plan, std::stop_token stop,
                                      const std::string& wavPath, const std::string& workDir,
                                      const AudioChunk& chunk) {
  if (plan.settings.ASREngine == "openai_http") {
    return runOpenAIASR(stop, wavPath, chunk.StartMs, plan.settings);
  }
  return runWhisperCPP(plan.whisper, stop, wavPath, workDir, chunk.Index, chunk.StartMs,
                       plan.settings.SourceLang);
}

// Where a chunk's lines are translated: the service of the settings, or the local translation
// server in slot, started on first need.
struct TranslationEndpoint {
  std::string url;  // empty: nowhere to translate
  std::string key;
  std::string model;
};

// The endpoint for this chunk; nothing when the local translation server did not start, which
// ends translation for the generation (logged unless the generation was cancelled).
std::optional<TranslationEndpoint> translationEndpoint(const GenerationPlan& plan,
                                                       std::stop_token stop,
                                                       std::unique_ptr<EphemeralLlama>& slot,
                                                       const GenerateProgressFn& progress) {
  const SubtitleConfig& settings = plan.settings;
  TranslationEndpoint ep{settings.TranslateURL, settings.TranslateKey, settings.TranslateModel};
  if (settings.TranslateMode != "local_llama") return ep;
  if (!slot) {
    report(progress, -1, "translating", "正在启动本地 Vulkan 翻译模型...");
    auto started = startEphemeralLlama(stop, plan.llamaProgram, plan.llamaModel);
    if (!started) {
      // A cancelled generation logs nothing; the next chunk start returns the cancellation.
      if (!stop.stop_requested() && plan.log) {
        plan.log("本地翻译模型启动失败，保留原文轨道：" + started.error().message());
      }
      return std::nullopt;
    }
    slot = std::move(*started);
  }
  return TranslationEndpoint{slot->BaseURL, "", kLocalModelName};
}

// Translates one chunk's cues into translated and bilingual; a line without a translation keeps
// its source text.
void translateCues(const GenerationPlan& plan, std::stop_token stop, const TranslationEndpoint& ep,
                   const std::vector<SubCue>& cues, std::vector<SubCue>& translated,
                   std::vector<SubCue>& bilingual) {
  std::vector<std::string> out = translateCuesOpenAI(
      stop, ep.url, ep.key, ep.model, plan.settings.SourceLang, plan.settings.TargetLang, cues);
  for (size_t c = 0; c < cues.size(); ++c) {
    std::string t = c < out.size() && !trimUnicodeSpace(out[c]).empty() ? out[c] : cues[c].Text;
    translated.push_back(SubCue{cues[c].StartMs, cues[c].EndMs, t, ""});
    bilingual.push_back(SubCue{cues[c].StartMs, cues[c].EndMs, t, cues[c].Text});
  }
}

}  // namespace

Result<int> runGenerateCore(const GenerationPlan& plan, std::stop_token stop,
                            const GenerationTicket& ticket, int64_t startAtMs,
                            std::unique_ptr<EphemeralLlama>* holder,
                            const GenerateProgressFn& progress,
                            const GenerateChunksFn& chunksDone) {
  const std::string& videoPath = plan.videoPath;
  const SubtitleConfig& settings = plan.settings;
  auto cache = cacheDirForFile(plan.subsDir, videoPath);
  if (!cache) return cache.error();
  if (Status st = createDirectories(cache->Dir); !st) return st.error();
  auto tmp = makeTempDir(kGenerationTempPrefix);
  if (!tmp) return tmp.error();
  TempDirGuard removeTmp(*tmp);

  int64_t total = plan.durationMs ? plan.durationMs(cache->Fingerprint, videoPath) : 0;
  std::vector<AudioChunk> chunks = buildPriorityChunks(total, startAtMs);
  const int n = static_cast<int>(chunks.size());
  if (chunksDone) chunksDone(0, n);

  bool translate = plan.translate;
  // Declared after the temporary folder's guard: an own server is closed before it is removed.
  std::unique_ptr<EphemeralLlama> ownSlot;
  std::unique_ptr<EphemeralLlama>& slot = holder != nullptr ? *holder : ownSlot;

  CacheWriter writer(*cache, ticket, videoPath, settings);
  std::vector<SubCue> source, translated, bilingual;
  int64_t covered = 0;

  for (int i = 0; i < n; ++i) {
    const AudioChunk& chunk = chunks[i];
    const int k = i + 1;
    const int base = static_cast<int>(static_cast<double>(i) / n * 90);
    if (stop.stop_requested()) return Error("context canceled");

    report(progress, base + 3, "extracting", fmt::format("提取第 {}/{} 段音频...", k, n));
    std::string wav = joinPath(*tmp, fmt::format("chunk_{}.wav", chunk.Index));
    if (Status st =
            extractChunkWAV(plan.ffmpegPath, videoPath, wav, chunk.StartMs, chunk.DurMs, stop);
        !st) {
      std::remove(wav.c_str());
      return Error("ffmpeg 提取音频失败: " + st.error().message());
    }

    report(progress, base + 45 / n, "transcribing", fmt::format("AI 语音识别第 {}/{} 段...", k, n));
    auto recognised = recognise(plan, stop, wav, *tmp, chunk);
    std::remove(wav.c_str());
    if (!recognised) return recognised.error();

    std::vector<SubCue> cues = cleanAndDedupeCues(std::move(*recognised));
    source.insert(source.end(), cues.begin(), cues.end());
    covered = std::max(covered, chunk.StartMs + chunk.DurMs);
    writer.flush(source, translated, bilingual, false, covered);

    if (translate && !cues.empty()) {
      report(progress, base + 75 / n, "translating",
             fmt::format("AI 翻译第 {}/{} 段 ({} 句)...", k, n, cues.size()));
      std::optional<TranslationEndpoint> ep = translationEndpoint(plan, stop, slot, progress);
      if (ep && !ep->url.empty()) {
        translateCues(plan, stop, *ep, cues, translated, bilingual);
        writer.flush(source, translated, bilingual, false, covered);
      }
      translate = ep.has_value();
    }

    if (chunksDone) chunksDone(k, n);
    report(progress, static_cast<int>(static_cast<double>(k) / n * 95), "", "");
  }

  // A cancellation during the last chunk's translation cut it short: the cache is not complete.
  if (stop.stop_requested()) return Error("context canceled");
  writer.flush(source, translated, bilingual, true, total);
  return static_cast<int>(cleanAndDedupeCues(source).size());
}

}  // namespace kelloma
