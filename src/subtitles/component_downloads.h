// The built-in catalogue of engine programs and model files, the records of the one component
// download, and the pieces of a download: the refusal of a row, the digest check and install,
// unpacking, progress. The download itself is run by ComponentDownloader
// (subtitles/component_downloader.h), the fetch with its digest by net/fetch_to_file.h.
// Thread-safety: the catalogue is read under a lock of its own; the rest is pure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/private_file.h"
#include "util/json.h"
#include "util/result.h"

namespace kelloma {

// One catalogue row. URL, DestRel and SHA256 never leave the server.
struct DownloadAsset {
  std::string ID;
  std::string Category;  // "asr_engine", "vad", "asr_model", "llm_engine" or "llm_model"
  std::string Name;
  std::string SizeHint;
  std::string License;
  std::string URL;
  std::string DestRel;  // "/"-separated, relative to the data directory
  bool IsZip = false;
  std::string CheckRel;  // "/"-separated, relative to the data directory
  // Lower-case hex SHA-256 of the downloaded file. Empty means no digest is pinned for the row,
  // and such a row is never fetched: downloaded code is not installed unchecked.
  std::string SHA256;
  // False when the download would not run on the system this server was built for (an engine
  // archive of another operating system); such a row is listed but never fetched.
  bool Available = true;
};

// A catalogue row as the dashboard sees it.
struct SubtitleAssetStatus {
  std::string ID;
  std::string Category;
  std::string Name;
  std::string SizeHint;
  std::string License;
  bool Installed = false;
  bool Available = true;  // see DownloadAsset
};

// The state of the one download.
struct DownloadState {
  bool Running = false;
  std::string AssetID;  // left out of JSON when empty
  std::string Name;     // left out of JSON when empty
  int Progress = 0;     // percent
  int64_t DoneMB = 0;
  int64_t TotalMB = 0;  // 0 when the length is unknown
  std::string Error;    // left out of JSON when empty
};

ordered_json toJSON(const SubtitleAssetStatus& a);
ordered_json toJSON(const DownloadState& d);

inline constexpr std::chrono::milliseconds kDownloadPublishEvery{250};
inline constexpr int64_t kMiB = 1048576;
inline constexpr const char* kDownloadUserAgent = "Kelloma-Server";

// The catalogue in its fixed order (eight rows).
std::vector<DownloadAsset> downloadCatalog();

// Tests only: replaces the catalogue until called again with an empty list (which restores the
// built-in rows). Nothing reachable from a request or the configuration calls this.
void replaceDownloadCatalogForTesting(std::vector<DownloadAsset> rows);

// Why row cannot be downloaded here, or nothing: no package for this system (with what to do
// instead for an engine), or no pinned digest.
std::optional<std::string> downloadRefusal(const DownloadAsset& row);

// Checks the fetched file against the row's digest and installs it at dest: an archive unpacked
// there, a plain file moved there. The file is gone when this returns, installed or not.
Status checkAndInstall(const DownloadAsset& asset, PrivateFile file, const std::string& sha256,
                       const std::string& dest);

// The path of a "/"-separated relative name inside the data directory.
std::string dataPath(const std::string& dataDir, const std::string& rel);

// Unpacks every file entry of the ZIP archive read from the stream archive (which it takes over
// and closes; name only labels errors) directly into destination: the archive's folders are
// dropped, and a later entry of the same final name replaces an earlier one. Entries whose final
// name is empty, "." or "..", or that would land outside destination, are skipped. Files already
// in destination stay. Fails on the first archive or file error; what was unpacked stays.
Status extractZipFlattened(std::FILE* archive, const std::string& name,
                           const std::string& destination);

// Decides when the download publishes its progress: at most once per period.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressThrottle(Clock::time_point start, std::chrono::milliseconds every)
      : last_(start), every_(every) {}
  // True when more than the period has passed since the start or the last true answer.
  bool due(Clock::time_point now) {
    if (now - last_ <= every_) return false;
    last_ = now;
    return true;
  }

 private:
  Clock::time_point last_;
  std::chrono::milliseconds every_;
};

// The published numbers for received bytes of an announced length (<= 0: unknown).
struct DownloadProgress {
  int Progress = 0;
  int64_t DoneMB = 0;
  int64_t TotalMB = 0;
};
DownloadProgress downloadProgress(int64_t received, int64_t announced);

}  // namespace kelloma
