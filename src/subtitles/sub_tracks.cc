/*
 * Lists the subtitle tracks of a video and loads the cues of a chosen one. Tracks come from two
 * places: subtitle files beside the video, and generated cue lists in the cache directory found by
 * the video's fingerprint. Listing gives each track an identifier that encodes its source, and
 * loading takes that identifier apart again to find the file. No state is kept between the two, so
 * a file may have changed or gone by the time it is loaded.
 */
#include "subtitles/sub_tracks.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/file_io.h"
#include "platform/file_system.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_formats.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

// Shared by listing, which builds identifiers, and loading, which parses them: "movie.zh.srt" is
// listed as "ext:movie.zh.srt", and a translation to "en" as "ai:tr:en".
constexpr char kExtPrefix[] = "ext:";
constexpr char kOrigId[] = "ai:orig";
constexpr char kTranslatedPrefix[] = "ai:tr:";
constexpr char kBilingualPrefix[] = "ai:bi:";

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [s](std::string_view n) { return s.find(n) != std::string_view::npos; });
}

std::string toUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Modification time in Unix seconds; 0 when the entry cannot be read.
int64_t mtimeSeconds(const std::string& path) {
  auto info = readFileInfo(path);
  return info ? info->ModUnix : 0;
}

// The cue list of a cache file.
Result<std::vector<SubCue>> readCueListFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  return cueListFromJSON(*text);
}

// Number of cues in a cache file; 0 when it cannot be read or decoded.
int countCues(const std::string& path) {
  auto cues = readCueListFile(path);
  return cues ? static_cast<int>(cues->size()) : 0;
}

// The external subtitle files beside the video, by name.
std::vector<SubTrackInfo> externalTracks(const std::string& videoPath, int partIndex) {
  std::string folder = dirName(videoPath);
  std::string stem = stripPathExt(baseName(videoPath));
  std::string key = foldCase(stem);

  std::vector<std::string> names;
  auto entries = readFolder(folder, FolderDetail::WithInfo, hasSubtitleExtension);
  if (!entries) return {};
  for (FolderEntry& e : *entries) {
    if (e.Info && e.Info->IsDir) continue;
    std::string subKey = foldCase(stripPathExt(e.Name));
    bool matches = subKey == key;
    // The separator is required so that "movie2.srt" is not taken for a subtitle of "movie", while
    // "movie.zh.srt", "movie_zh.srt" and "movie-zh.srt" are.
    for (char sep : {'.', '_', '-'}) matches = matches || subKey.starts_with(key + sep);
    if (matches) names.push_back(std::move(e.Name));
  }
  // Sorted so that the order of the tracks does not depend on how the folder is enumerated.
  std::sort(names.begin(), names.end());

  std::vector<SubTrackInfo> tracks;
  for (const auto& name : names) {
    auto [lang, label] = inferSubtitleLangLabel(stem, name);
    // The modification time serves as the revision. The cue count stays 0 because listing does not
    // parse external files.
    tracks.push_back(SubTrackInfo{kExtPrefix + name, std::move(label), "external", std::move(lang),
                                  partIndex, "part", true, mtimeSeconds(joinPath(folder, name)),
                                  0});
  }
  return tracks;
}

Result<LoadedCues> loadExternalCues(const std::string& videoPath, std::string_view rest) {
  // Only the final element counts, so the file always comes from the video's own folder.
  size_t sep = rest.find_last_of("/\\");
  std::string name(sep == std::string_view::npos ? rest : rest.substr(sep + 1));
  // A NUL inside the name would end the path early in C-style file calls, so the extension checked
  // here would not be that of the file opened.
  if (name.find('\0') != std::string::npos || !hasSubtitleExtension(name)) {
    return Error("not a subtitle file");
  }
  std::string path = joinPath(dirName(videoPath), name);
  auto data = readRegularFileUpTo(path, kMaxExternalSubtitleBytes);
  if (!data) return data.error();
  return LoadedCues{parseSubtitleText(name, *data), mtimeSeconds(path), true};
}

// The cache file of an AI identifier; empty for an identifier of no known form.
std::string aiCueFile(std::string_view id) {
  if (id == kOrigId) return kOrigCuesFile;
  // Pairs each prefix with the function naming its cache file: "ai:tr:en" leaves "en" and gives
  // "cues.tr.en.json". An empty result tells loadCuesForPart to report an unknown track.
  for (auto [prefix, file] : {std::pair{std::string_view(kTranslatedPrefix), &translatedCuesFile},
                              std::pair{std::string_view(kBilingualPrefix), &bilingualCuesFile}}) {
    if (!id.starts_with(prefix)) continue;
    // The language comes from the network and becomes part of a file name.
    std::string_view lang = id.substr(prefix.size());
    return isSinglePathElement(lang) ? file(lang) : std::string();
  }
  return "";
}

}  // namespace

ordered_json toJSON(const SubTrackInfo& t) {
  return ordered_json{{"id", t.ID},
                      {"label", t.Label},
                      {"kind", t.Kind},
                      {"lang", t.Lang},
                      {"partIndex", t.PartIndex},
                      {"scope", t.Scope},
                      {"complete", t.Complete},
                      {"rev", t.Rev},
                      {"cueCount", t.CueCount}};
}

// Whatever follows the video's stem is taken as the language tag: for stem "movie",
// "movie.zh-CN.srt" leaves "zh-CN", which gives language "zh" and keeps the original spelling in
// the label.
SubLangLabel inferSubtitleLangLabel(std::string_view videoStem, std::string_view subFileName) {
  std::string ext = pathExt(subFileName);
  std::string_view tag = subFileName.substr(0, subFileName.size() - ext.size());
  if (!videoStem.empty() && tag.starts_with(videoStem)) tag.remove_prefix(videoStem.size());
  while (!tag.empty()) {
    // Decoded as UTF-8 so that wide Unicode spaces are removed whole; an invalid byte ends the
    // trimming.
    Utf8Char c = decodeUtf8At(tag, 0);
    bool separator = c.CodePoint == '.' || c.CodePoint == '_' || c.CodePoint == '-';
    if (!separator && !(c.Valid && isUnicodeSpace(c.CodePoint))) break;
    tag.remove_prefix(c.Width);
  }
  if (tag.empty()) {
    // The guard matters because substr(1) on an empty view throws. For "movie.srt" the tag is
    // empty and the label shows "SRT".
    std::string_view bare = ext.empty() ? std::string_view() : std::string_view(ext).substr(1);
    return {"und", "外挂字幕 (" + toUpperAscii(bare) + ")"};
  }
  std::string lower = foldCase(tag);
  std::string shown(tag);
  // The order decides mixed tags: "zh-en" counts as Chinese because that test comes first.
  if (containsAny(lower, {"zh", "chs", "cht", "cn", "sc", "tc"})) {
    return {"zh", "外挂 中文 (" + shown + ")"};
  }
  if (containsAny(lower, {"ja", "jp"})) return {"ja", "外挂 日语 (" + shown + ")"};
  if (containsAny(lower, {"en"})) return {"en", "外挂 English (" + shown + ")"};
  return {lower, "外挂 (" + shown + ")"};
}

std::vector<SubTrackInfo> listTracksForPart(const std::string& subsDir,
                                            const std::string& videoPath, int partIndex) {
  std::vector<SubTrackInfo> tracks = externalTracks(videoPath, partIndex);
  auto cache = cacheDirForFile(subsDir, videoPath);
  // Without a fingerprint there is no cache directory to look in, but the external tracks are
  // still worth returning.
  if (!cache) return tracks;
  auto metaRead = readSubCacheMeta(cache->Dir);
  // Unreadable metadata is not fatal: the defaults mark the tracks incomplete at revision 0, and
  // the original cues can still be listed with source "auto".
  SubCacheMeta meta = metaRead ? *metaRead : SubCacheMeta{};
  auto addAI = [&](std::string id, std::string label, const char* kind, std::string lang,
                   const std::string& file) {
    int count = countCues(joinPath(cache->Dir, file));
    // A count of 0 also stands for a missing or undecodable file, so this one test drops every
    // track that has nothing to show.
    if (count == 0) return;
    tracks.push_back(SubTrackInfo{std::move(id), std::move(label), kind, std::move(lang), partIndex,
                                  "part", meta.Complete, meta.Rev, count});
  };
  // A language that could not name a loadable file is not offered.
  if (isSinglePathElement(meta.TargetLang)) {
    const std::string& lang = meta.TargetLang;
    addAI(kBilingualPrefix + lang, "AI 双语 (" + lang + ")", "ai_bi", lang,
          bilingualCuesFile(lang));
    addAI(kTranslatedPrefix + lang, "AI 译文 (" + lang + ")", "ai_tr", lang,
          translatedCuesFile(lang));
  }
  std::string source = meta.SourceLang.empty() ? "auto" : meta.SourceLang;
  addAI(kOrigId, "AI 原文 (" + source + ")", "ai_orig", source, kOrigCuesFile);
  return tracks;
}

Result<LoadedCues> loadCuesForPart(const std::string& subsDir, const std::string& videoPath,
                                   std::string_view trackId) {
  // Handled before the cache lookup, so an external track loads without fingerprinting the video.
  if (trackId.starts_with(kExtPrefix)) {
    return loadExternalCues(videoPath, trackId.substr(std::strlen(kExtPrefix)));
  }
  auto cache = cacheDirForFile(subsDir, videoPath);
  if (!cache) return cache.error();
  std::string file = aiCueFile(trackId);
  if (file.empty()) return Error("unknown track id");
  // Read before the cues: if a writer replaces the cue file first and the metadata after it, the
  // revision returned is never newer than the cues.
  auto meta = readSubCacheMeta(cache->Dir);
  auto cues = readCueListFile(joinPath(cache->Dir, file));
  if (!cues) return cues.error();
  LoadedCues out;
  out.Cues = std::move(*cues);
  // Missing metadata does not stop the load; the revision and completeness then keep their
  // defaults.
  if (meta) {
    out.Rev = meta->Rev;
    out.Complete = meta->Complete;
  }
  return out;
}

}  // namespace kelloma
