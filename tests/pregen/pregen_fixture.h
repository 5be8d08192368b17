// A subtitle manager and a pre-generation scheduler over a real temporary library: roots on disk,
// video files, finished caches, an adjustable clock and short waits. Settings, roots and the
// activity log live in the fixture unless a Server is given, whose configuration and log are
// then used the way the running server wires them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "config/config_types.h"
#include "config/subtitle_config.h"
#include "platform/file_io.h"
#include "platform/fs_path.h"
#include "pregen/pregen_scheduler.h"
#include "subtitles/sub_cache.h"
#include "subtitles/subtitle_manager.h"
#include "support/temp_dir.h"

namespace kelloma::testing {

class PregenFixture : public ::testing::Test {
 protected:
  using SysClock = std::chrono::system_clock;

  PregenFixture() {
    SubtitleDeps deps;
    deps.ffmpegPath = "/usr/bin/ffmpeg";
    deps.settings = [this] {
      std::lock_guard lock(mu_);
      return settings_;
    };
    deps.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      logs_.push_back(line);
    };
    PregenDeps pdeps;
    pdeps.roots = [this] {
      if (rootsGate) rootsGate();
      std::lock_guard lock(mu_);
      return roots_;
    };
    make(std::move(deps), [&](SubtitleManager&) { return pdeps; });
  }
  // The manager and the scheduler as wired for a server (app/subtitle_wiring.h): the fixture's
  // data directory and seams are filled in. A fixture made so overrides install.
  PregenFixture(SubtitleDeps deps, const std::function<PregenDeps(SubtitleManager&)>& pdeps) {
    make(std::move(deps), pdeps);
  }
  ~PregenFixture() override {
    mgr->setJobObserver(nullptr);
    sched.reset();
    mgr.reset();
  }

  // Called by every scan as it asks for the roots, before they are given; set before any scan.
  std::function<void()> rootsGate;

  // Installs roots (id, folder below the temporary directory) and the given settings.
  void setRoots(const std::vector<std::pair<std::string, std::string>>& roots,
                SubtitleConfig settings = defaultSubtitleConfig()) {
    std::vector<RootDef> defs;
    for (const auto& [id, rel] : roots) {
      tmp.mkdir(rel);
      defs.push_back({id, id, tmp.sub(rel)});
    }
    install(defs, settings);
  }
  // A video file of some bytes, last written an hour before the real clock.
  std::string video(const std::string& rel, const std::string& content = "video-bytes") {
    std::string path = tmp.write(rel, content + rel);
    std::filesystem::last_write_time(
        fsPath(path), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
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
  SubtitleConfig settings() { return mgr->settings(); }
  // Replaces the settings, as the dashboard does.
  virtual void updateSettings(const SubtitleConfig& settings) {
    std::lock_guard lock(mu_);
    settings_ = settings;
  }

  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
  }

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
  std::atomic<SysClock::time_point> now{SysClock::now()};
  std::unique_ptr<SubtitleManager> mgr;
  std::unique_ptr<PregenScheduler> sched;

  // Where setRoots puts roots and settings; a fixture over a Server stores them there.
  virtual void install(const std::vector<RootDef>& roots, const SubtitleConfig& settings) {
    std::lock_guard lock(mu_);
    roots_ = roots;
    settings_ = settings;
  }

 private:
  void make(SubtitleDeps deps, const std::function<PregenDeps(SubtitleManager&)>& pdeps) {
    mgr = newSubtitleManager(withDataFolders(std::move(deps), tmp.sub("data")));
    PregenDeps made = pdeps(*mgr);
    made.subs = mgr.get();
    sched = std::make_unique<PregenScheduler>(std::move(made));
    mgr->setJobObserver(sched.get());
    sched->pregenClock = [this] { return now.load(); };
    sched->fullscreenTest = [] { return false; };
    sched->pregenTimings.turnWait = std::chrono::milliseconds(50);
    sched->pregenTimings.watchdogPeriod = std::chrono::milliseconds(30);
  }

  std::mutex mu_;
  SubtitleConfig settings_ = defaultSubtitleConfig();
  std::vector<RootDef> roots_;
  std::vector<std::string> logs_;
};

}  // namespace kelloma::testing
