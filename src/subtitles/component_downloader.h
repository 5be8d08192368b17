// The one component download at a time: a catalogue row fetched on a task of its own, checked
// against its digest and installed into the data directory, with the state the dashboard polls
// and lines for the activity log. Thread-safety: every public function may be called from any
// thread; mu_ guards the state, held only to copy or change it, never while the fetch runs.
#pragma once

#include <stop_token>
#include <string>

#include "subtitles/component_downloads.h"
#include "subtitles/subtitle_engines.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelloma {

class ComponentDownloader {
 public:
  // Installs below engines.dataDir and logs through engines; engines outlives the downloader.
  explicit ComponentDownloader(const SubtitleEngines& engines) : engines_(engines) {}
  ComponentDownloader(const ComponentDownloader&) = delete;
  ComponentDownloader& operator=(const ComponentDownloader&) = delete;
  // Stops the download, if any, and waits for its task.
  ~ComponentDownloader() = default;

  // Starts the download of catalogue row id on a task of its own. Refuses, in this order: an
  // unknown id ("未知组件: %s"), any start while a download runs ("已有组件正在下载中"), then a
  // row that has nothing to install on this system or no pinned digest.
  Status start(const std::string& id) EXCLUDES(mu_);

  // A copy of the download's state.
  DownloadState snapshot() const EXCLUDES(mu_);

 private:
  // The body of the download task: fetch, digest check, install, and the state and log lines.
  void run(std::stop_token stop, const DownloadAsset& asset) EXCLUDES(mu_);

  const SubtitleEngines& engines_;

  mutable Mutex mu_;
  DownloadState state_ GUARDED_BY(mu_);

  // Last member: destroyed first, it stops and joins the download's task while the fields above
  // still exist.
  TaskGroup tasks_;
};

}  // namespace kelloma
