/*
 * Drives the scheduler through whole runs with a fake in place of the generation step, so that
 * tests decide when an item finishes, fails or hangs. The scheduler works in the background: a
 * test starts a run, waits with eventually for a state to appear in a snapshot or in the fake,
 * then acts and waits again. Pauses come from the user, a foreground job or a full-screen
 * application, the last two switched by flags in the fixture. The fake's call list shows what was
 * run, in which order and how often.
 */
#include "pregen/pregen_scheduler.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "pregen/pregen_fixture.h"

namespace kelloma {
namespace {

using testing::PregenFixture;
using namespace std::chrono_literals;

// A stand-in for the generation core: records the videos it is given and, per video file name,
// either finishes at once, fails, or holds until released or cancelled.
class FakeRunner {
 public:
  enum class Mode { Ok, Fail, Hold };

  // Takes effect from the next call on. A call that is already holding has read its mode and goes
  // on waiting until it is released or stopped.
  void set(const std::string& name, Mode m) {
    std::lock_guard lock(mu_);
    modes_[name] = m;
  }
  // Lets every held call finish successfully.
  void release() {
    std::lock_guard lock(mu_);
    // Stays set, so later calls in Hold mode no longer wait either; one release lets the rest of a
    // run through.
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The number of calls that are holding right now.
  int holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

  PregenRunner runner() {
    return [this](std::stop_token stop, const std::string& path, const SubtitleConfig&,
                  LlamaHolder&, const GenerateProgressFn& progress) -> Status {
      std::string name = path.substr(path.find_last_of('/') + 1);
      // Guards the call list and modes, which the test's thread reads and changes while the
      // scheduler's thread is in here.
      std::unique_lock lock(mu_);
      calls_.push_back(name);
      Mode m = modes_.count(name) ? modes_[name] : Mode::Ok;
      if (m == Mode::Fail) return Error("识别失败");
      if (m == Mode::Hold) {
        ++holding_;
        // The callback enters scheduler code, so it runs without the fake's lock. As holding_ is
        // raised first, a test that sees holding() == 1 must still wait for the progress message.
        lock.unlock();
        progress(40, "asr", "识别中");
        lock.lock();
        // The stop token wakes this wait as well as release() does, so a paused or cancelled item
        // returns promptly without a notify.
        cv_.wait(lock, stop, [&] { return released_; });
        --holding_;
        // A stop wins over a release that comes at the same time, so an interrupted item never
        // reports success.
        if (stop.stop_requested()) return Error("cancelled");
      }
      return Status::Ok();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Mode> modes_;
  std::vector<std::string> calls_;
  int holding_ = 0;
  bool released_ = false;
};

class PregenSchedulerTest : public PregenFixture {
 protected:
  PregenSchedulerTest() {
    setRoots({{"r", "lib"}});
    // Belongs to this one scheduler. After useFfmpeg builds another, the fake is no longer in use.
    sched->setRunnerForTesting(fake.runner());
  }
  SubPregenState snap() { return sched->snapshotStatus(); }
  // A paused run still counts as running, so idle means finished, cancelled or never started.
  bool idle() { return !snap().Running; }

  FakeRunner fake;
};

TEST_F(PregenSchedulerTest, RunWorksTheQueueAndFinishes) {
  video("lib/b.mp4");
  video("lib/a.mp4");
  video("lib/c.mp4");
  // The failure sits in the middle of the sorted queue, which shows that the run carries on to
  // c.mp4 after it.
  fake.set("b.mp4", FakeRunner::Mode::Fail);
  auto [state, st] = sched->start("", false);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(state.Running);
  EXPECT_EQ(state.TotalParts, 3);
  EXPECT_TRUE(logged("开始后台批量预生成字幕：共 3 个视频"));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  SubPregenState s = snap();
  // Path order, not the order in which the files were created.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"a.mp4", "b.mp4", "c.mp4"}));
  EXPECT_EQ(s.DoneCount, 2);
  EXPECT_EQ(s.FailedCount, 1);
  EXPECT_EQ(s.Message, "预生成完成：成功 2，跳过/失败 1");
  EXPECT_EQ(s.CurrentFile, "");
  EXPECT_EQ(s.CurrentRoot, "");
  EXPECT_TRUE(logged("预生成字幕跳过 b.mp4：识别失败"));
  // Logged just after the run shows itself finished.
  EXPECT_TRUE(
      eventually([&] { return logged("后台预生成字幕全部完成（成功 2，失败 1），显存已释放"); }));

  // The failed video waits 30 minutes; the others lack a cache (the stand-in writes none).
  auto again = sched->start("", false);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // Three calls from the first run plus a.mp4 and c.mp4; b.mp4 is still waiting out its failure.
  EXPECT_EQ(fake.calls().size(), 5u);
  EXPECT_EQ(fake.calls()[3], "a.mp4");
  now = now.load() + 31min;
  (void)sched->start("", false);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // At 31 minutes b.mp4 is offered again, so the third run adds three calls to the five.
  EXPECT_EQ(fake.calls().size(), 8u);
}

TEST_F(PregenSchedulerTest, NothingToDoAndEngineNotReady) {
  finishCache(video("lib/done.mp4"));
  auto [state, st] = sched->start("", false);
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(state.Running);
  EXPECT_EQ(state.Message, "全部视频已有字幕");

  // The new scheduler has no fake runner, so the real readiness check applies and start fails
  // before anything is queued.
  useFfmpeg("");
  video("lib/new.mp4");
  auto [s2, err] = sched->start("", false);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message(), "未检测到 ffmpeg，无法提取音频");
  EXPECT_EQ(s2.QueuedCount, 0);
  EXPECT_FALSE(s2.Running);
}

TEST_F(PregenSchedulerTest, PauseRequeuesTheItemAndResumeRedoesIt) {
  video("lib/a.mp4");
  video("lib/b.mp4");
  fake.set("a.mp4", FakeRunner::Mode::Hold);
  (void)sched->start("", false);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  ASSERT_TRUE(eventually([&] { return snap().Message == "a.mp4 · 识别中"; }));
  SubPregenState s = snap();
  EXPECT_EQ(s.CurrentFile, "a.mp4");
  EXPECT_EQ(s.CurrentRoot, "r");
  EXPECT_EQ(s.CurrentPct, 40);
  // The item being worked on is not part of the queue count; only b.mp4 is left in it.
  EXPECT_EQ(s.QueuedCount, 1);

  s = sched->pause();
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.PauseReason, "user");
  EXPECT_EQ(s.Message, "已手动暂停（显存已释放）");
  // pause() returns before the held call has ended. The item is back in the queue only once the
  // runner returns, which takes the count from 1 to 2.
  ASSERT_TRUE(eventually([&] { return snap().QueuedCount == 2; }));
  s = snap();
  EXPECT_EQ(s.CurrentFile, "");
  EXPECT_EQ(s.CurrentPct, 0);
  EXPECT_TRUE(s.Running);
  // Three more turns of the loop without a new call show that the pause holds, with no guess at a
  // sleep time.
  uint64_t turns = sched->turnsForTesting();
  ASSERT_TRUE(eventually([&] { return sched->turnsForTesting() >= turns + 3; }));  // paused turns
  EXPECT_EQ(fake.calls().size(), 1u);

  // Changed while paused, or the second attempt would hold again and the run would not end.
  fake.set("a.mp4", FakeRunner::Mode::Ok);
  s = sched->resume();
  EXPECT_FALSE(s.Paused);  // its message may already be the next item's
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // The interrupted item goes back to the front and starts from the beginning, ahead of b.mp4. Its
  // first attempt counts as neither done nor failed.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"a.mp4", "a.mp4", "b.mp4"}));
  EXPECT_EQ(snap().DoneCount, 2);
}

TEST_F(PregenSchedulerTest, ManualStartLiftsAUserPauseAutomaticDoesNot) {
  video("lib/a.mp4");
  fake.set("a.mp4", FakeRunner::Mode::Hold);
  (void)sched->start("", false);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  sched->pause();
  ASSERT_TRUE(eventually([&] { return snap().QueuedCount == 1; }));
  // The re-queued item is not added twice.
  auto [autoState, st1] = sched->start("", true);
  // An automatic start leaves the user's pause in place, and the scan that finds a.mp4 again does
  // not queue it a second time.
  EXPECT_TRUE(autoState.Paused);
  EXPECT_EQ(autoState.QueuedCount, 1);
  auto [manual, st2] = sched->start("", false);
  EXPECT_FALSE(manual.Paused);
  EXPECT_EQ(manual.QueuedCount, 1);
  // Still in Hold mode, so holding again proves that the manual start really restarted the item.
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  fake.release();
  ASSERT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(PregenSchedulerTest, ForegroundJobPreemptsAndTheRunContinuesAfterIt) {
  video("lib/a.mp4");
  fake.set("a.mp4", FakeRunner::Mode::Hold);
  (void)sched->start("", false);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  // Raised before the preemption: the run continues by itself once no foreground job is reported,
  // so a late flag could let the item restart at once.
  foreground = true;
  sched->preemptForForeground();
  ASSERT_TRUE(eventually([&] { return snap().PauseReason == "foreground"; }));
  SubPregenState s = snap();
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.Message, "Quest 端正在优先生成字幕，后台队列已让路");
  EXPECT_EQ(s.QueuedCount, 1);
  EXPECT_EQ(s.CurrentFile, "");

  // Set before the flag is lowered, because the item may be picked up again at any moment after
  // that.
  fake.set("a.mp4", FakeRunner::Mode::Ok);
  foreground = false;
  sched->wake();
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"a.mp4", "a.mp4"}));
  EXPECT_EQ(snap().DoneCount, 1);
  EXPECT_EQ(snap().FailedCount, 0);
}

TEST_F(PregenSchedulerTest, WatchdogPausesForFullScreenUnlessTheSettingIsOff) {
  video("lib/a.mp4");
  fake.set("a.mp4", FakeRunner::Mode::Hold);
  (void)sched->start("", false);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  // Nothing is called here; the watchdog has to notice the flag on one of its periodic looks.
  fullscreen = true;
  ASSERT_TRUE(eventually([&] { return snap().PauseReason == "fullscreen"; }));
  EXPECT_EQ(snap().Message, "检测到全屏游戏/应用，已自动暂停释放 GPU");
  EXPECT_EQ(fake.holding(), 0);

  // With the setting off the full-screen report is ignored.
  SubtitleConfig cfg = settings();
  // fullscreen stays true from here on, so only the changed setting can bring the item back, and
  // it does so without a new start.
  cfg.PauseOnFullscreen = false;
  updateSettings(cfg);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  // Four further looks by the watchdog prove that it is alive and sees the full-screen report
  // without acting on it.
  int checks = foregroundChecks;
  ASSERT_TRUE(eventually([&] { return foregroundChecks >= checks + 4; }))
      << "the watchdog stopped looking";
  EXPECT_EQ(fake.holding(), 1);
  EXPECT_FALSE(snap().Paused);
  fake.release();
  ASSERT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(PregenSchedulerTest, CancelResetsAndAnOldRunNeverTouchesANewOne) {
  video("lib/a.mp4");
  fake.set("a.mp4", FakeRunner::Mode::Hold);
  SubPregenState cancelled = sched->cancel();  // no run: still acts
  EXPECT_EQ(cancelled.Message, "已停止预生成");
  EXPECT_TRUE(logged("已停止后台预生成字幕队列"));

  (void)sched->start("r", false);
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  SubPregenState s = sched->cancel();
  // The snapshot is cleared at once, before the held call has returned. The root filter is kept
  // until the next start replaces it.
  EXPECT_FALSE(s.Running);
  EXPECT_FALSE(s.Paused);
  EXPECT_EQ(s.QueuedCount, 0);
  EXPECT_EQ(s.CurrentFile, "");
  EXPECT_EQ(s.RootFilter, "r");
  ASSERT_TRUE(eventually([&] { return fake.holding() == 0; }));

  // A new run while the old task may still be winding down; its first item holds, so its
  // counts are read before it has finished anything.
  video("lib/b.mp4");
  auto [fresh, st] = sched->start("", false);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(fresh.RootFilter, "");
  EXPECT_EQ(fresh.DoneCount, 0);
  // release() has not been called yet, so a.mp4 holds in the new run too.
  ASSERT_TRUE(eventually([&] { return fake.holding() == 1; }));
  fake.release();
  ASSERT_TRUE(eventually([&] { return idle(); }));
  // Both items belong to the new run. The cancelled attempt at a.mp4 adds to neither count.
  EXPECT_EQ(snap().DoneCount, 2);
  EXPECT_EQ(snap().FailedCount, 0);
}

TEST_F(PregenSchedulerTest, WatcherStartsAutomaticRunsOnlyWhenEnabled) {
  video("lib/a.mp4");
  sched->startWatcher();
  ASSERT_TRUE(eventually([&] { return sched->statsScansForTesting() >= 1; }));
  // Gives the watcher several rounds in which it could have started a run, so the empty call list
  // means more than that it was too early.
  uint64_t turns = sched->turnsForTesting();
  ASSERT_TRUE(eventually([&] { return sched->turnsForTesting() >= turns + 3; }));
  EXPECT_TRUE(fake.calls().empty());  // autoPregen is off by default

  SubtitleConfig cfg = settings();
  cfg.AutoPregen = true;
  updateSettings(cfg);
  // The watcher picks up the setting without being restarted. The test asks for at least one call,
  // not exactly one: the fake writes no cache, so a.mp4 can be found again.
  ASSERT_TRUE(eventually([&] { return !fake.calls().empty(); }));
  EXPECT_TRUE(logged("后台自动发现 1 个新视频，开始预生成字幕"));
}

}  // namespace
}  // namespace kelloma
