#include "library/thumbnails.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "library/media_cache.h"
#include "library/media_tools.h"
#include "library/projection.h"
#include "platform/digest.h"
#include "platform/file_io.h"
#include "util/mutex.h"
#include "util/paths.h"

namespace kelloma {
std::string thumbFileName(const std::string& key, int64_t size, int64_t modUnix) {
  return sha1Hex(fmt::format("{}|{}|{}", key, size, modUnix)) + ".jpg";
}

std::string thumbFilterFor(const std::string& projection) {
  if (projection.ends_with("_sbs")) return "crop=iw/2:ih:0:0,scale=480:-2";
  if (projection.ends_with("_ou")) return "crop=iw:ih/2:0:0,scale=480:-2";
  return "scale=480:-2";
}

int64_t thumbSeekSeconds(bool probed, double durationSec) {
  if (probed && durationSec > 20) return static_cast<int64_t>(durationSec * 0.12);
  return 15;
}

// One making of a thumbnail, shared by every request that wants that thumbnail while it runs.
struct ThumbnailMaking {
  std::stop_source stop;   // fires once no request wants the thumbnail any more
  int wanted = 0;          // requests waiting for it, the one running it included
  bool abandoned = false;  // wanted fell to 0 before it was done: stop is being requested
  bool done = false;
  bool made = false;
};

// The makings under way, by thumbnail path: at most one per thumbnail, so that requests for a new
// video that arrive together run ffmpeg once and all get that run's picture.
class ThumbnailMakings {
 public:
  // The making of thumbPath that this request joins, and whether the request runs it.
  std::pair<std::shared_ptr<ThumbnailMaking>, bool> join(const std::string& thumbPath) {
    MutexLock lock(mu_);
    auto& slot = byPath_[thumbPath];
    // A making whose requests all left is being stopped: a new request starts afresh.
    bool runs = slot == nullptr || slot->abandoned;
    if (runs) slot = std::make_shared<ThumbnailMaking>();
    ++slot->wanted;
    return {slot, runs};
  }
  // This request no longer wants the thumbnail (it has its answer, or its client went away).
  // The last one to leave a making that is still running stops it.
  void leave(ThumbnailMaking& m) {
    bool stop = false;
    {
      MutexLock lock(mu_);
      stop = --m.wanted == 0 && !m.done;
      m.abandoned = stop;
    }
    if (stop) m.stop.request_stop();  // outside the lock: this kills ffmpeg
  }
  void finish(const std::string& thumbPath, ThumbnailMaking& m, bool made) {
    {
      MutexLock lock(mu_);
      m.done = true;
      m.made = made;
      auto it = byPath_.find(thumbPath);
      if (it != byPath_.end() && it->second.get() == &m) byPath_.erase(it);
    }
    finished_.notify_all();
  }
  // Waits for the making to end; false when stop fired first.
  bool await(ThumbnailMaking& m, std::stop_token stop) {
    MutexLock lock(mu_);
    return lock.wait(finished_, stop, [&m]() REQUIRES(mu_) { return m.done; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any finished_;
  std::map<std::string, std::shared_ptr<ThumbnailMaking>> byPath_ GUARDED_BY(mu_);
};

namespace {

bool fileExists(const std::string& path) { return readFileInfo(path).has_value(); }

// A temporary name of its own for each run, beside the thumbnail and ending in ".jpg" so that
// ffmpeg writes a JPEG: two servers sharing the data directory never write into one file.
std::string tempThumbPath(const std::string& thumbPath) {
  static Mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  MutexLock lock(mu);
  return fmt::format("{}.{:016x}.tmp.jpg", thumbPath, gen());
}

}  // namespace

// Runs ffmpeg for the thumbnail (with the retry at 1 second) and moves the picture into place;
// true when the thumbnail exists afterwards. A picture that was finished is kept even when stop
// fires after it.
bool ThumbnailMaker::make(const std::string& key, const std::string& videoPath,
                          const FileInfo& info, const std::string& thumbPath,
                          std::stop_token stop) {
  SemaphoreSlot slot(thumbSem_, stop);
  if (!slot) return false;
  if (fileExists(thumbPath)) return true;
  auto meta = cache_.probeMetaSync(key, videoPath, info, FailedProbe::Retry, stop);
  if (stop.stop_requested()) return false;
  std::string projection =
      detectProjection(baseName(videoPath), meta ? meta->Width : 0, meta ? meta->Height : 0);
  std::string filter = thumbFilterFor(projection);
  int64_t seek = thumbSeekSeconds(meta.has_value(), meta ? meta->DurationSec : 0);
  std::string tmpPath = tempThumbPath(thumbPath);
  // The folder is made at start-up, but a user may clear it by hand while the server runs.
  (void)createDirectories(thumbDir_);
  Status made = runThumbnail(tools_.ffmpeg, seek, videoPath, filter, tmpPath, kThumbDeadline, stop);
  if (!made && !stop.stop_requested()) {
    made = runThumbnail(tools_.ffmpeg, kThumbRetrySeekSec, videoPath, filter, tmpPath,
                        kThumbRetryDeadline, stop);
  }
  if (!made || !replaceFile(tmpPath, thumbPath)) (void)removeFile(tmpPath);
  return fileExists(thumbPath);
}

ThumbnailMaker::ThumbnailMaker(std::string thumbDir, const MediaTools& tools, MediaCache& cache)
    : thumbDir_(std::move(thumbDir)),
      tools_(tools),
      cache_(cache),
      makings_(std::make_unique<ThumbnailMakings>()) {}

ThumbnailMaker::~ThumbnailMaker() = default;

Result<std::string> ThumbnailMaker::ensure(const std::string& key, const std::string& videoPath,
                                           const FileInfo& info, std::stop_token stop) {
  std::string thumbPath = joinPath(thumbDir_, thumbFileName(key, info.Size, info.ModUnix));
  if (fileExists(thumbPath)) return thumbPath;
  if (tools_.ffmpeg.empty()) return Error("ffmpeg unavailable");
  ThumbnailMakings& all = *makings_;
  auto [making, runs] = all.join(thumbPath);
  bool made = false;
  {
    // A request whose client goes away stops wanting the thumbnail at once, not when its wait
    // ends; the making goes on while another request still wants it.
    std::atomic<bool> left{false};
    auto leave = [&, &making = making] {
      if (!left.exchange(true)) all.leave(*making);
    };
    std::stop_callback onStop(stop, leave);
    if (runs) {
      made = make(key, videoPath, info, thumbPath, making->stop.get_token());
      all.finish(thumbPath, *making, made);
    } else if (all.await(*making, stop)) {
      made = making->made;
    }
    leave();
  }
  if (!made && !fileExists(thumbPath)) return Error("thumb failed");
  return thumbPath;
}

}  // namespace kelloma
