// A subtitle manager over a real temporary library for the pre-generation tests: roots on disk,
// video files, finished caches, an adjustable clock and short waits.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/activity_log.h"
#include "app/server.h"
#include "config/config_store.h"
#include "platform/file_io.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_manager.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"

namespace kelloma::testing {

class PregenFixture : public ::testing::Test {
 protected:
  using SysClock = std::chrono::system_clock;

  PregenFixture() {
    srv.dataDir = tmp.sub("data");
    srv.ffmpegPath = "/usr/bin/ffmpeg";
    mgr = newSubtitleManager(srv);
    mgr->pregenClock = [this] { return now.load(); };
    mgr->fullscreenTest = [] { return false; };
    mgr->pregenTimings.turnWait = std::chrono::milliseconds(50);
    mgr->pregenTimings.watchdogPeriod = std::chrono::milliseconds(30);
  }
  ~PregenFixture() override { mgr.reset(); }

  // Installs roots (id, folder below the temporary directory) and the given settings.
  void setRoots(const std::vector<std::pair<std::string, std::string>>& roots,
                SubtitleConfig settings = defaultSubtitleConfig()) {
    std::vector<FolderConfig> folders;
    for (const auto& [id, rel] : roots) {
      tmp.mkdir(rel);
      folders.push_back({id, id, tmp.sub(rel)});
    }
    applyConfig(srv, false, "", folders, settings, {});
  }
  // A video file of some bytes, last written an hour before the real clock.
  std::string video(const std::string& rel, const std::string& content = "video-bytes") {
    std::string path = tmp.write(rel, content + rel);
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
  }
  // Gives a video a finished cache with the source track and the given extra files.
  void finishCache(const std::string& path, bool complete = true,
                   const std::vector<std::string>& extra = {}) {
    auto dir = cacheDirForFile(mgr->subsDir, path);
    ASSERT_TRUE(dir.ok());
    SubCacheMeta meta;
    meta.Fingerprint = dir->Fingerprint;
    meta.Complete = complete;
    ASSERT_TRUE(writeSubCacheMeta(dir->Dir, meta).ok());
    ASSERT_TRUE(writeFileAtomic(dir->Dir + "/" + kOrigCuesFile, "[]").ok());
    for (const std::string& f : extra) ASSERT_TRUE(writeFileAtomic(dir->Dir + "/" + f, "[]").ok());
  }
  SubtitleConfig settings() { return getSubtitleConfig(srv); }

  bool logged(const std::string& line) { return testing::logHas(srv, line); }

  // Polls cond until it holds or 10 seconds pass.
  template <typename F>
  bool eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }

  TempDir tmp;
  Server srv;
  std::atomic<SysClock::time_point> now{SysClock::now()};
  std::unique_ptr<SubtitleManager> mgr;
};

}  // namespace kelloma::testing
