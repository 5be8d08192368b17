#include "pregen/pregen_candidates.h"

#include <algorithm>

#include <fmt/format.h>

#include "library/library_dir.h"
#include "library/library_index.h"
#include "library/video_files.h"
#include "platform/file_system.h"
#include "platform/process_memory.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_engines.h"
#include "util/paths.h"
#include "util/strings.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

using SysClock = std::chrono::system_clock;

// What the walk needs to decide about one root's files.
struct WalkRules {
  const std::string& rootId;
  const SubtitleConfig& settings;
  bool automatic;
  SysClock::time_point scanStart;
  const std::map<std::string, SysClock::time_point>& failed;
};

// Whether the file was last written after t. Compared in the file's own seconds and
// nanoseconds: a clock's time point holds no time past 2262, which file systems do.
bool writtenAfter(const FileInfo& info, SysClock::time_point t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t whole = secs.time_since_epoch().count();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  return info.ModUnix > whole || (info.ModUnix == whole && info.ModNanos > nanos);
}

// The files of one folder of the walk: each video adds to the counts or becomes a candidate.
void scanFolder(PregenScheduler& m, const WalkFolder& folder, const WalkRules& rules,
                PregenScan& scan, std::vector<PregenItem>& found) {
  for (const DirItem& item : folder.Items) {
    if (item.IsDir || !item.Info || !isVideoFile(item.Name)) continue;
    if (item.Info->Size == 0) continue;  // also what is no regular file
    const std::string full = childPath(folder.Abs, item.Name);
    ++scan.Total;
    if (m.hasCompleteSubtitles(full, rules.settings)) {
      ++scan.Cached;
      continue;
    }
    if (rules.automatic) {
      // A folder's listing may carry the size and time a file had some while ago (NTFS updates
      // them lazily while another program writes it): the file itself tells whether it is
      // still being copied.
      auto current = readFileInfo(full);
      if (!current || writtenAfter(*current, rules.scanStart - kPregenSettleTime)) continue;
    }
    if (auto f = rules.failed.find(full);
        f != rules.failed.end() && f->second > rules.scanStart - kPregenRetryDelay)
      continue;
    found.push_back({rules.rootId, childRel(folder.Rel, item.Name), full, item.Name});
  }
}

}  // namespace

PregenScan PregenScheduler::scanCandidates(const std::string& filter, bool automatic) {
  SubtitleConfig settings = this->settings();
  std::vector<RootDef> roots = deps_.roots ? deps_.roots() : std::vector<RootDef>{};
  SysClock::time_point start = now();
  std::map<std::string, SysClock::time_point> failed;
  {
    MutexLock lock(mu_);
    failed = failed_;
  }
  PregenScan scan;
  for (const RootDef& root : roots) {
    if (!filter.empty() && filter != root.ID) continue;
    std::vector<PregenItem> found;
    WalkRules rules{root.ID, settings, automatic, start, failed};
    // The listing's walk, so that both see the same videos.
    const WalkStep step = [&](const WalkFolder& folder) {
      scanFolder(*this, folder, rules, scan, found);
      return true;
    };
    if (deps_.index == nullptr || !deps_.index->walk(root.ID, "", root.Dir, step))
      walkLibrary(root.Dir, "", step);
    // Folded once per video: folding inside the comparison would cost a copy of two paths at
    // every step of the sort.
    std::vector<std::pair<std::string, size_t>> order;
    order.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) order.emplace_back(foldCase(found[i].RelPath), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [folded, i] : order) scan.Candidates.push_back(std::move(found[i]));
  }
  return scan;
}

void PregenScheduler::refreshStatsLocked(bool force) {
  SysClock::time_point at = now();
  if (!force && statsAt_ != SysClock::time_point{} && at - statsAt_ < kPregenStatsThrottle) return;
  if (deps_.index != nullptr && deps_.index->buildingTree()) {
    // A scan now would walk the disk beside the index's walk of it and slow both; the next status
    // poll after the walk scans from the index.
    statsAt_ = SysClock::time_point{};
    return;
  }
  statsAt_ = at;
  if (statsScanning_) {
    statsRescan_ = true;
    return;
  }
  statsScanning_ = true;
  ++statsScans_;
  const bool spawned = tasks_.spawn([this](std::stop_token stop) {
    for (;;) {
      PregenScan scan = scanCandidates("", false);
      MutexLock lock(mu_);
      totalParts_ = scan.Total;
      cachedParts_ = scan.Cached;
      statsAt_ = now();
      if (!statsRescan_ || stop.stop_requested()) {
        statsScanning_ = false;
        break;
      }
      statsRescan_ = false;
      ++statsScans_;
    }
    // The scan listed every video of the library; without this the resident size would stay at
    // its peak.
    releaseFreedMemory();
  });
  if (!spawned) statsScanning_ = false;
}

void PregenScheduler::refreshStats(bool force) {
  MutexLock lock(mu_);
  refreshStatsLocked(force);
}

void PregenScheduler::invalidateStats() {
  MutexLock lock(mu_);
  statsAt_ = SysClock::time_point{};
}

void PregenScheduler::recordFailure(const std::string& path, SysClock::time_point at) {
  MutexLock lock(mu_);
  failed_[path] = at;
}

SubPregenState PregenScheduler::snapshotStatus() {
  SubtitleConfig settings = this->settings();
  MutexLock lock(mu_);
  refreshStatsLocked(false);
  SubPregenState copy = state_;
  copy.AutoEnabled = settings.autoPregenEnabled();
  copy.TotalParts = totalParts_;
  copy.CachedParts = cachedParts_;
  copy.QueuedCount = static_cast<int64_t>(queue_.size());
  return copy;
}

Status PregenScheduler::checkEngineReady(const SubtitleConfig& settings) {
  {
    MutexLock lock(mu_);
    if (runner_) return Status::Ok();
  }
  const SubtitleEngines& m = *deps_.engines;
  if (m.ffmpegPath.empty()) return Error("未检测到 ffmpeg，无法提取音频");
  if (settings.ASREngine == "whisper_cpp") {
    if (m.resolveWhisperBin(settings).empty())
      return Error("未安装 whisper.cpp 引擎，请先在 PC 管理页一键下载");
    if (m.resolveModelPath(settings.WhisperModel).empty())
      return Error(fmt::format("未下载语音识别模型 ({})", settings.WhisperModel));
    return Status::Ok();
  }
  if (settings.ASRApiURL.empty()) return Error("未配置云端 ASR 接口地址");
  return Status::Ok();
}

bool PregenScheduler::hasCompleteSubtitles(const std::string& path,
                                           const SubtitleConfig& settings) {
  if (hasExternalSubFile(path)) return true;
  Result<SubCacheDir> dir = cacheDirForFile(deps_.engines->subsDir, path);
  if (!dir.ok()) return false;
  Result<SubCacheMeta> meta = readSubCacheMeta(dir->Dir);
  if (!meta.ok() || !meta->Complete) return false;
  if (!readFileInfo(joinPath(dir->Dir, kOrigCuesFile))) return false;
  if (!settings.TranslateEnabled) return true;
  if (!deps_.engines->translationUsable(settings)) return true;
  return readFileInfo(joinPath(dir->Dir, bilingualCuesFile(settings.TargetLang))) ||
         readFileInfo(joinPath(dir->Dir, translatedCuesFile(settings.TargetLang)));
}

}  // namespace kelloma
