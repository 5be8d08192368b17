#include "library/playback.h"

#include <algorithm>

#include "library/library_paths.h"
#include "library/media_cache.h"
#include "util/paths.h"

namespace kelloma {

std::vector<recentCandidate> selectRecentCandidates(const std::map<std::string, VideoState>& state,
                                                    int maximum) {
  std::vector<recentCandidate> out;
  if (maximum < 1) return out;
  for (const auto& [key, st] : state) {
    bool started = st.ProgressMs >= kStartedMs;
    bool finished =
        st.DurationMs > 0 &&
        static_cast<double>(st.ProgressMs) / static_cast<double>(st.DurationMs) >= kFinishedRatio;
    if (started && !finished) out.push_back({key, st});
  }
  std::sort(out.begin(), out.end(), [](const recentCandidate& a, const recentCandidate& b) {
    if (a.State.UpdatedAt != b.State.UpdatedAt) return a.State.UpdatedAt > b.State.UpdatedAt;
    return a.Key < b.Key;
  });
  if (out.size() > static_cast<size_t>(maximum)) out.resize(static_cast<size_t>(maximum));
  return out;
}

void recordProgress(Server& s, const std::string& key, const ProgressUpdate& update,
                    int64_t nowUnix) {
  {
    std::unique_lock lock(s.stateMu);
    VideoState& st = s.state[key];
    if (update.ProgressMs >= 0) st.ProgressMs = update.ProgressMs;
    if (update.DurationMs > 0) st.DurationMs = update.DurationMs;
    if (!update.Projection.empty()) st.Projection = update.Projection;
    st.UpdatedAt = nowUnix;
  }
  saveState(s);
}

std::vector<Entry> recentEntries(Server& s, int limit) {
  std::map<std::string, VideoState> copy;
  {
    std::shared_lock lock(s.stateMu);
    copy = s.state;
  }
  std::vector<Entry> out;
  for (const auto& candidate : selectRecentCandidates(copy, 3 * limit)) {
    if (out.size() >= static_cast<size_t>(limit)) break;
    auto parts = splitStateKey(candidate.Key);
    if (!parts) continue;
    const auto& [rootId, rawRel] = *parts;
    auto resolved = resolvePath(s, rootId, rawRel);
    if (!resolved) continue;
    auto info = readFileInfo(resolved->abs);
    if (!info || info->IsDir) continue;
    // A video inside a collapsing folder shows as that folder's film when it starts the film.
    size_t slash = resolved->rel.rfind('/');
    if (slash != std::string::npos) {
      std::string folderRel = resolved->rel.substr(0, slash);
      std::string folderAbs = dirName(resolved->abs);
      auto folderInfo = readFileInfo(folderAbs);
      if (folderInfo && folderInfo->IsDir) {
        auto collapsed =
            tryCollapseDir(s, rootId, folderRel, baseName(folderRel), folderAbs, *folderInfo);
        if (collapsed && collapsed->RelPath == resolved->rel) {
          out.push_back(std::move(*collapsed));
          continue;
        }
      }
    }
    out.push_back(
        buildVideoEntry(s, rootId, resolved->rel, baseName(resolved->rel), resolved->abs, *info));
  }
  return out;
}

}  // namespace kelloma
