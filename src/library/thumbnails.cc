#include "library/thumbnails.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "library/media_cache.h"
#include "library/media_tools.h"
#include "library/projection.h"
#include "util/file_io.h"
#include "util/paths.h"

namespace kelloma {
namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string thumbFileName(const std::string& key, int64_t size, int64_t modUnix) {
  std::string text = fmt::format("{}|{}|{}", key, size, modUnix);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex + ".jpg";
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

Result<std::string> ensureThumbnail(Server& s, const std::string& key, const std::string& videoPath,
                                    const FileInfo& info, std::stop_token stop) {
  std::string thumbPath = joinPath(s.thumbDir, thumbFileName(key, info.Size, info.ModUnix));
  if (fileExists(thumbPath)) return thumbPath;
  if (s.ffmpegPath.empty()) return Error("ffmpeg unavailable");
  {
    s.thumbSem.acquire();
    struct Release {
      Server& s;
      ~Release() { s.thumbSem.release(); }
    } release{s};
    if (!fileExists(thumbPath)) {  // another request may have made it while this one waited
      auto meta = probeMetaSync(s, key, videoPath, info);
      std::string projection =
          detectProjection(baseName(videoPath), meta ? meta->Width : 0, meta ? meta->Height : 0);
      std::string filter = thumbFilterFor(projection);
      int64_t seek = thumbSeekSeconds(meta.has_value(), meta ? meta->DurationSec : 0);
      std::string tmpPath = thumbPath + ".tmp.jpg";
      // The folder is made at start-up, but a user may clear it by hand while the server runs.
      (void)createDirectories(s.thumbDir);
      Status made =
          runThumbnail(s.ffmpegPath, seek, videoPath, filter, tmpPath, kThumbDeadline, stop);
      if (!made) {
        made = runThumbnail(s.ffmpegPath, kThumbRetrySeekSec, videoPath, filter, tmpPath,
                            kThumbRetryDeadline, stop);
      }
      if (made) {
        std::rename(tmpPath.c_str(), thumbPath.c_str());
      } else {
        ::unlink(tmpPath.c_str());
      }
    }
  }
  if (!fileExists(thumbPath)) return Error("thumb failed");
  return thumbPath;
}

}  // namespace kelloma
