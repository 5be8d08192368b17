// The library's index: each root's folders kept in memory (library/indexed_tree.h), so that counts
// and listings read memory instead of walking the disk, and kept fresh from the system's change
// notices (platform/folder_watcher.h) or, where there are none, by polling.
//
// Ownership and threads. The index owns one keeper thread, started with the first root asked
// for; only the keeper reads the disk for the index and only the keeper changes it. indexMu_
// guards the roots' trees and states; readers (listings, counts, the status) hold it shared only
// to copy or count, never across a disk read or a call into other modules, and the keeper holds it
// exclusively only to swap in what it read. Everything else of the keeper (watches, dirty
// folders, polls) is the keeper thread's alone. Requests to the keeper go through keepMu_.
//
// Freshness. A notice only marks a folder dirty; once no notice came for it for the settle time
// (longer while a file in it keeps changing, up to a bound) the keeper re-reads it, reads the
// folders that appeared below it and drops those gone. A rename is two changes, one in each
// parent, never paired. A burst of more dirty folders than a limit re-reads the whole root.
// Lost notices (an overflow, a watch that ended, the root removed) make the root stale: it is
// answered from the disk again until a new walk has rebuilt it, which is retried with back-off.
// A watched root's folder is also looked up once a poll interval, since the watch of a removed
// folder may never end, and a root found gone or replaced is stale the same way.
// Roots on network file systems, and roots whose watches hit the system's limit, are polled:
// each folder's time is compared with the index, a folder whose time lies in the current second
// counting as changed, and every tenth pass re-reads every folder for the files' sizes and times.
//
// Answers never wait for the index: a root whose index is not complete is answered by the
// caller's own walk of the disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "config/config_types.h"
#include "library/indexed_tree.h"
#include "library/library_dir.h"
#include "platform/folder_watcher.h"
#include "util/mutex.h"
#include "util/task_group.h"

namespace kelloma {

class LibraryIndex {
 public:
  // How a root is kept fresh.
  enum class RootState { Rebuilding, Watching, PollingNetwork, PollingLimit };
  // The dashboard's words for a state.
  static const char* stateText(RootState state);

  // Timings and limits; the defaults serve the server, tests shorten them and force the rare
  // conditions.
  struct Options {
    std::chrono::milliseconds Settle{1000};
    std::chrono::milliseconds SettleAtMost{10000};  // a file still being written
    std::chrono::milliseconds PollEvery{60000};     // spread by up to a sixth either way
    size_t BurstFolders = 2000;
    // For testing: the system's watch limit as if it were this low.
    size_t WatchLimit = std::numeric_limits<size_t>::max();
    // For testing: every root polled as if it were a network drive.
    bool PollEverything = false;
    // For testing: the watcher's notices go unheard, as from a watch the system never ends.
    bool DeafToNotices = false;
  };

  LibraryIndex() : LibraryIndex(Options{}) {}
  explicit LibraryIndex(Options options);
  LibraryIndex(const LibraryIndex&) = delete;
  LibraryIndex& operator=(const LibraryIndex&) = delete;
  // Stops the keeper and waits for it.
  ~LibraryIndex();

  // Builds the root's index by one walk of the disk, or, when it holds the root already,
  // re-reads every folder of it against the disk; returns once that is done or stop fires.
  // Roots not among keep are forgotten first.
  void refresh(const RootDef& root, const std::vector<RootDef>& keep, std::stop_token stop);

  // Answers from the index; nothing when it does not hold the root (id and folder) complete.
  std::optional<int64_t> countVideos(const std::string& rootId, const std::string& dir) const;
  // Replays a walk from the folder at rel (absDir on disk) of the root: step sees what a walk of
  // the disk would show. False, with step never called, when the index cannot answer.
  bool walk(const std::string& rootId, const std::string& rel, const std::string& absDir,
            const WalkStep& step) const;
  // What a folder listing needs of a subfolder of the folder it lists (listed): the subfolder as
  // a walk reads it and, when it does not collapse, the videos below it counted from the listed
  // folder. False when the index cannot answer, the subfolder being new to it among the reasons.
  struct Subfolder {
    std::optional<WalkFolder> Folder;
    int64_t Count = 0;
  };
  bool subfolder(const std::string& rootId, const std::string& absDir, const FileInfo& listed,
                 const std::string& abs, const std::string& rel, const std::string& name,
                 const FileInfo& info, Subfolder& out) const;
  // A listing read this folder from the disk: when it differs from the index, the keeper re-reads
  // it now, without waiting to settle.
  void noteFolderRead(const std::string& rootId, const std::string& rel, const std::string& absDir,
                      const FileInfo& info, const std::vector<DirItem>& items);
  // How the root is kept; Rebuilding while its index is not complete.
  RootState state(const std::string& rootId, const std::string& dir) const;
  // True while the keeper walks a root's whole tree to build its index. Background work that
  // would walk the same disk beside it (statistics) waits: on two cores it would double the wait
  // for the index.
  bool buildingTree() const { return buildingTree_.load(); }

  // For testing: acts as if the system had dropped notices.
  void loseNoticesForTesting();
  // For testing: how many walks of a root's whole tree the index has made.
  uint64_t buildsForTesting() const { return builds_.load(); }

 private:
  struct Root {
    RootDef Def;
    IndexedTree Tree;
    bool Complete = false;
    RootState State = RootState::Rebuilding;
  };
  // A folder of a root, as the keeper names it.
  using FolderRef = std::pair<std::string, IndexedTree::Key>;
  struct Request {
    enum class Kind { Refresh, Reread, Lose } kind;
    RootDef root;
    std::vector<RootDef> keep;
    std::string rel;
  };
  struct Dirty {
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
  };
  // The keeper's own record of a root.
  struct Kept {
    std::chrono::steady_clock::time_point nextPoll{};  // or a watched root's next check
    int passes = 0;
    std::chrono::steady_clock::time_point retryAt{};  // a stale root's next rebuild
    std::chrono::milliseconds backoff{0};
  };

  void post(Request r, std::stop_token stop, bool wait);
  void keep(std::stop_token stop);
  void serve(const Request& r);
  // Walks the root's folder from the disk into a new tree and swaps it in.
  void build(const RootDef& def);
  // The keeper's root of id: looked up under the reader lock, read on without it, since the
  // keeper is the only writer.
  const Root* rootOf(const std::string& id) const EXCLUDES(indexMu_);
  bool watching(const std::string& rootId) const;
  // Adds the watch of a folder about to be read; false when the root had to fall back to polling.
  void watchFolder(const std::string& rootId, const std::string& abs, const FileInfo& info);
  void unwatch(const FolderRef& folder);
  void unwatchRoot(const std::string& rootId);
  void onNotice(const FolderNotice& n);
  void markDirty(const FolderRef& f);
  void markStale(const std::string& rootId);
  // Re-reads the folders and applies what changed.
  void reread(const std::string& rootId, const std::vector<IndexedTree::Key>& keys);
  void settle();
  void poll(const std::string& rootId, bool everything);
  // A watched root's own check, once a poll interval: a root folder gone or replaced is stale.
  void checkRoot(const std::string& rootId);
  void schedulePoll(Kept& k) const;
  std::chrono::milliseconds nextWake() const;
  void forgetRootsBut(const std::vector<RootDef>& keep);

  const Options options_;

  mutable SharedMutex indexMu_;
  // Changed only by the keeper, under the writer lock; the keeper reads a Root it found under the
  // reader lock on without the lock, since nothing else changes it meanwhile.
  std::map<std::string, Root> roots_ GUARDED_BY(indexMu_);

  Mutex keepMu_;
  std::condition_variable_any keepCv_;
  std::deque<Request> requests_ GUARDED_BY(keepMu_);
  uint64_t posted_ GUARDED_BY(keepMu_) = 0;
  uint64_t served_ GUARDED_BY(keepMu_) = 0;
  bool keeperStarted_ GUARDED_BY(keepMu_) = false;

  // The keeper thread's alone.
  std::unique_ptr<FolderWatcher> watcher_;
  std::map<int64_t, std::set<FolderRef>> watchUsers_;
  std::map<FolderRef, int64_t> watchOf_;
  std::map<FolderRef, Dirty> dirty_;
  std::map<std::string, Kept> kept_;
  bool limitHit_ = false;  // during one build
  std::atomic<uint64_t> builds_{0};
  std::atomic<bool> buildingTree_{false};
  std::stop_token keeperStop_;

  TaskGroup keeper_;  // last: the thread ends before the fields it uses go away
};

}  // namespace kelloma
