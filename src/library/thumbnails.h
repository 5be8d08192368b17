// Thumbnails: one JPEG per video version, 480 wide, showing one eye of a stereo video, made once
// with ffmpeg and kept in the thumbnail directory. ThumbnailMaker is thread-safe: its fields are
// set at construction and only read after, and at most three makings run at once through its slot
// semaphore.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "library/library_dir.h"
#include "library/media_cache.h"
#include "util/cancellable_semaphore.h"
#include "util/result.h"

namespace kelloma {

// SHA-1 of "key|size|modUnix" in lower-case hex, then ".jpg".
std::string thumbFileName(const std::string& key, int64_t size, int64_t modUnix);
// The ffmpeg filter for a projection: the left half of "_sbs", the top half of "_ou", scaled.
std::string thumbFilterFor(const std::string& projection);
// Seek seconds: 12 % of a probed duration above 20 s, else 15.
int64_t thumbSeekSeconds(bool probed, double durationSec);

class ThumbnailMakings;

class ThumbnailMaker {
 public:
  // Thumbnails live in thumbDir; tools.ffmpeg is read at each making (empty: none is made).
  // cache gives the probed size and duration that choose the filter and the seek. Both must
  // outlive the maker.
  ThumbnailMaker(std::string thumbDir, const MediaTools& tools, MediaCache& cache);
  ~ThumbnailMaker();
  ThumbnailMaker(const ThumbnailMaker&) = delete;
  ThumbnailMaker& operator=(const ThumbnailMaker&) = delete;

  const std::string& thumbDir() const { return thumbDir_; }

  // The thumbnail's path, making it first when it does not exist: at most three makings at once,
  // one per thumbnail, whose result every request for that thumbnail gets. Errors are exactly
  // "ffmpeg unavailable" and "thumb failed". stop (the request's client went away) ends this
  // request's wait, and a making that no other request wants any more.
  Result<std::string> ensure(const std::string& key, const std::string& videoPath,
                             const FileInfo& info, std::stop_token stop = {});

 private:
  bool make(const std::string& key, const std::string& videoPath, const FileInfo& info,
            const std::string& thumbPath, std::stop_token stop);

  const std::string thumbDir_;
  const MediaTools& tools_;
  MediaCache& cache_;
  // Requests wait for these slots only while they still want the result.
  CancellableSemaphore thumbSem_{3};
  std::unique_ptr<ThumbnailMakings> makings_;  // the makings under way, one per thumbnail
};

}  // namespace kelloma
