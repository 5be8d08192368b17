#include "subtitles/component_downloader.h"

#include <optional>

#include <fmt/format.h>

#include "net/fetch_to_file.h"
#include "platform/file_system.h"
#include "platform/private_file.h"
#include "util/paths.h"

namespace kelloma {

Status ComponentDownloader::start(const std::string& id) {
  std::optional<DownloadAsset> row;
  for (DownloadAsset& a : downloadCatalog()) {
    if (a.ID == id) row = std::move(a);
  }
  if (!row) return Error(fmt::format("未知组件: {}", id));
  {
    MutexLock lock(mu_);
    if (state_.Running) return Error("已有组件正在下载中");
    if (auto refusal = downloadRefusal(*row)) return Error(*refusal);
    state_ = DownloadState{};
    state_.Running = true;
    state_.AssetID = row->ID;
    state_.Name = row->Name;
  }
  // Nothing cancels a download but the downloader going away.
  bool started =
      tasks_.spawn([this, asset = *row](std::stop_token closing) { run(closing, asset); });
  if (!started) {
    // A download without its task would refuse every later one as already running.
    MutexLock lock(mu_);
    state_.Running = false;
    state_.Error = kNoTaskText;
    return Error(kNoTaskText);
  }
  return Status::Ok();
}

void ComponentDownloader::run(std::stop_token stop, const DownloadAsset& asset) {
  engines_.log("开始下载组件：" + asset.Name);
  auto fail = [&](const std::string& text) {
    {
      MutexLock lock(mu_);
      state_.Running = false;
      state_.Error = text;
    }
    engines_.log("下载失败 " + asset.Name + ": " + text);
  };

  // An archive waits for its check in the private data directory; a plain file beside its
  // destination, so that installing it is a rename.
  const std::string dest = dataPath(engines_.dataDir, asset.DestRel);
  std::string tmpDir = engines_.dataDir, prefix = "kelloma_dl_" + asset.ID + "-", suffix = ".zip";
  if (!asset.IsZip) {
    tmpDir = dirName(dest);
    prefix = baseName(dest) + ".";
    suffix = ".part";
  }
  if (Status st = createDirectories(tmpDir, 0755); !st.ok()) {
    fail(st.error().message());
    return;
  }

  ProgressThrottle throttle(ProgressThrottle::Clock::now(), kDownloadPublishEvery);
  FetchToFileRequest req;
  req.url = asset.URL;
  req.headers = {{"User-Agent", kDownloadUserAgent}};
  req.createFile = [&] { return PrivateFile::create(tmpDir, prefix, suffix); };
  req.progress = [&](int64_t received, int64_t announced) {
    if (!throttle.due(ProgressThrottle::Clock::now())) return;
    DownloadProgress p = downloadProgress(received, announced);
    MutexLock lock(mu_);
    state_.Progress = p.Progress;
    state_.DoneMB = p.DoneMB;
    state_.TotalMB = p.TotalMB;
  };
  // The downloaded file until it is installed; removed on every way out that did not install it,
  // before the state says the download ended.
  Result<FetchedFile> fetched = fetchToFile(req, stop);
  if (!fetched.ok()) {
    fail(fetched.error().message());
    return;
  }
  if (Status st = checkAndInstall(asset, std::move(fetched->file), fetched->sha256, dest);
      !st.ok()) {
    fail(st.error().message());
    return;
  }

  {
    MutexLock lock(mu_);
    state_.Running = false;
    state_.Progress = 100;
    state_.Error.clear();
  }
  engines_.log("组件下载完成：" + asset.Name);
}

DownloadState ComponentDownloader::snapshot() const {
  MutexLock lock(mu_);
  return state_;
}

}  // namespace kelloma
