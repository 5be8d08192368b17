// The subtitle tracks of one video file (one part of a multi-part video): subtitle files lying
// beside it ("external" tracks) and the tracks of its AI cache. Each track has a stable
// identifier, by which its cues are loaded:
//   "ext:" + file name      a subtitle file in the video's own folder
//   "ai:bi:" + language     the cache's bilingual cue list of that target language
//   "ai:tr:" + language     the cache's translated cue list
//   "ai:orig"               the cache's source-language cue list
// Nothing is cached between calls; cache files are read whole each time, and since the writer
// replaces them by rename a reader sees either the old or the new version of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "subtitles/sub_cue.h"
#include "util/json.h"
#include "util/result.h"

namespace kelloma {

struct SubTrackInfo {
  std::string ID;
  std::string Label;  // shown in the headset's menu
  std::string Kind;   // "external", "ai_bi", "ai_tr" or "ai_orig"
  std::string Lang;
  int PartIndex = 0;      // as the caller gave it
  std::string Scope;      // always "part"
  bool Complete = false;  // external: true; AI: the cache's Complete
  int64_t Rev = 0;        // external: modification time in Unix seconds; AI: the cache's Rev
  int CueCount = 0;       // AI tracks only; external files are not counted

  bool operator==(const SubTrackInfo&) const = default;
};

ordered_json toJSON(const SubTrackInfo& track);

// The largest external subtitle file whose cues are loaded.
inline constexpr size_t kMaxExternalSubtitleBytes = 16 << 20;

struct SubLangLabel {
  std::string Lang;
  std::string Label;
};

// Language code and menu label of an external subtitle file, from what its name adds to the video
// stem (the video's file name without extension, in its own letter case): the tag is the name
// without extension, minus the stem when it starts with it exactly, minus leading ".", "_", "-"
// and blanks. No tag gives "und" and "外挂字幕 (SRT)" (the extension upper-cased); otherwise the
// lower-cased tag is searched for "zh"/"chs"/"cht"/"cn"/"sc"/"tc", then "ja"/"jp", then "en".
SubLangLabel inferSubtitleLangLabel(std::string_view videoStem, std::string_view subFileName);

// The tracks of the video at videoPath whose cache root is subsDir: external files by name (a
// subtitle extension, and a name that without extension and ignoring case equals the video stem
// or continues it with ".", "_" or "-"), then the cache's bilingual, translated and
// source-language tracks when their cue lists are non-empty. The AI tracks are those of the
// target language recorded in the cache's "meta.json". Unreadable folders, videos and cache
// files only leave tracks out.
std::vector<SubTrackInfo> listTracksForPart(const std::string& subsDir,
                                            const std::string& videoPath, int partIndex);

struct LoadedCues {
  std::vector<SubCue> Cues;
  int64_t Rev = 0;
  bool Complete = false;
};

// The cues of one track of the video. An external identifier keeps only its final path element
// and reads that file from the video's folder, and only a regular file with a subtitle extension
// of at most kMaxExternalSubtitleBytes. An AI identifier needs the video's fingerprint and reads
// the cache file of its kind; its Rev and Complete come from "meta.json" (zero when that is
// missing). Errors: "unknown track id" for an identifier of no known form or a language that is
// not one path element (isSinglePathElement),
// "not a subtitle file" for a name without a subtitle extension, "not a regular file", "file too
// large", or the file system's or decoder's message.
Result<LoadedCues> loadCuesForPart(const std::string& subsDir, const std::string& videoPath,
                                   std::string_view trackId);

}  // namespace kelloma
