#include "library/library_index.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/process_memory.h"
#include "util/paths.h"
#include "util/process_log.h"

namespace kelloma {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstRetry{1000};
constexpr milliseconds kLastRetry{300000};

// The folder at rel of a root whose folder is dir.
std::string folderAt(const std::string& dir, const std::string& rel) {
  return rel.empty() ? dir : childPath(dir, rel);
}

// Whether absDir lies in the root's folder, so that the index of that folder answers for it.
bool sameRoot(const RootDef& def, const std::string& rel, const std::string& absDir) {
  return rel.empty() ? absDir == def.Dir : absDir.starts_with(def.Dir);
}

// Whether the folder on disk is still the one the index holds, as it was when last read: one
// look-up, so that a root renamed away or replaced is never answered from memory while its
// notice settles.
bool stillThere(const std::optional<FileInfo>& now, const IndexedTree::Folder& held) {
  return now && *now == held.Info;
}

// The videos below the root's folder top (at dir), counted as a walk from it counts them.
int64_t videosIn(const IndexedTree& tree, const IndexedTree::Folder& top, const std::string& dir) {
  FoldersSeen seen;
  seen.enter(top.Info, dir);
  return tree.countFrom(top, dir, seen);
}

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

const char* LibraryIndex::stateText(RootState state) {
  switch (state) {
    case RootState::Watching:
      return "watching";
    case RootState::PollingNetwork:
      return "polling: network drive";
    case RootState::PollingLimit:
      return "polling: watch limit reached";
    case RootState::Rebuilding:
      break;
  }
  return "rebuilding";
}

LibraryIndex::LibraryIndex(Options options) : options_(options) {}

LibraryIndex::~LibraryIndex() {
  {
    MutexLock lock(keepMu_);
    keeperStarted_ = false;
  }
  keepCv_.notify_all();
}

// ---- Answers ----

std::optional<int64_t> LibraryIndex::countVideos(const std::string& rootId,
                                                 const std::string& dir) const {
  const std::optional<FileInfo> now = readFileInfo(dir);
  ReaderLock lock(indexMu_);
  auto it = roots_.find(rootId);
  if (it == roots_.end() || !it->second.Complete || it->second.Def.Dir != dir) return std::nullopt;
  const IndexedTree::Folder* top = it->second.Tree.at("");
  if (top == nullptr || !stillThere(now, *top)) return std::nullopt;
  return videosIn(it->second.Tree, *top, dir);
}

bool LibraryIndex::walk(const std::string& rootId, const std::string& rel,
                        const std::string& absDir, const WalkStep& step) const {
  // The folders' compact records are copied under the lock and handed to step one at a time after
  // it is released: step may take other locks and read the disk, and a whole tree of WalkFolders
  // at once would cost several times the index itself.
  struct Met {
    IndexedTree::Folder Held;
    std::string Abs, Rel, Name;
  };
  std::vector<Met> met;
  const std::optional<FileInfo> now = readFileInfo(absDir);
  {
    ReaderLock lock(indexMu_);
    auto it = roots_.find(rootId);
    if (it == roots_.end() || !it->second.Complete || !sameRoot(it->second.Def, rel, absDir))
      return false;
    const IndexedTree& tree = it->second.Tree;
    const IndexedTree::Folder* origin = tree.at(rel);
    // Not held at rel: reached only through a link, or new; the disk knows the way.
    if (origin == nullptr || !stillThere(now, *origin)) return false;
    FoldersSeen seen;
    seen.enter(origin->Info, absDir);
    tree.walkFrom(*origin, absDir, rel, seen,
                  [&](const IndexedTree::Folder& f, const std::string& abs, const std::string& r,
                      const std::string& name) {
                    met.push_back({f, abs, r, name});
                  });
  }
  // A step that declines a folder declines everything below it, which follows it in this order.
  std::string skipping;
  bool skip = false;
  for (size_t i = 0; i < met.size(); ++i) {
    Met m = std::move(met[i]);  // freed as the walk goes
    if (skip && (m.Rel.starts_with(skipping + "/") || skipping.empty())) continue;
    skip = false;
    WalkFolder f = IndexedTree::walkFolderOf(m.Held, m.Abs, m.Rel, m.Name);
    f.Origin = i == 0;
    if (!step(f)) {
      skip = true;
      skipping = f.Rel;
    }
  }
  return true;
}

bool LibraryIndex::subfolder(const std::string& rootId, const std::string& absDir,
                             const FileInfo& listed, const std::string& abs, const std::string& rel,
                             const std::string& name, const FileInfo& info, Subfolder& out) const {
  ReaderLock lock(indexMu_);
  auto it = roots_.find(rootId);
  if (it == roots_.end() || !it->second.Complete || !absDir.starts_with(it->second.Def.Dir))
    return false;
  const IndexedTree& tree = it->second.Tree;
  const IndexedTree::Folder* sub = tree.find(FoldersSeen::keyOf(info, abs));
  if (sub == nullptr) return false;  // new, or unreadable when last read: the disk tells
  out.Folder = tree.walkFolder(info, abs, rel, name);
  out.Count = 0;
  if (sub->Collapses) return true;
  // The count of a folder listing: a walk of its own from the subfolder, the listed folder seen.
  FoldersSeen seen;
  seen.enter(listed, absDir);
  if (seen.enter(info, abs)) out.Count = tree.countFrom(*sub, abs, seen);
  return true;
}

void LibraryIndex::noteFolderRead(const std::string& rootId, const std::string& rel,
                                  const std::string& absDir, const FileInfo& info,
                                  const std::vector<DirItem>& items) {
  Request r{Request::Kind::Reread, {}, {}, rel};
  {
    ReaderLock lock(indexMu_);
    auto it = roots_.find(rootId);
    if (it == roots_.end() || !it->second.Complete || !sameRoot(it->second.Def, rel, absDir) ||
        it->second.Tree.holds(info, absDir, items))
      return;
    r.root = it->second.Def;
  }
  post(std::move(r), {}, false);
}

LibraryIndex::RootState LibraryIndex::state(const std::string& rootId,
                                            const std::string& dir) const {
  ReaderLock lock(indexMu_);
  auto it = roots_.find(rootId);
  if (it == roots_.end() || !it->second.Complete || it->second.Def.Dir != dir)
    return RootState::Rebuilding;
  return it->second.State;
}

// ---- Requests to the keeper ----

void LibraryIndex::refresh(const RootDef& root, const std::vector<RootDef>& keep,
                           std::stop_token stop) {
  post(Request{Request::Kind::Refresh, root, keep, ""}, stop, true);
}

void LibraryIndex::loseNoticesForTesting() {
  post(Request{Request::Kind::Lose, {}, {}, ""}, {}, true);
}

void LibraryIndex::post(Request r, std::stop_token stop, bool wait) {
  MutexLock lock(keepMu_);
  if (!keeperStarted_) {
    // Without notices every root is polled; the watcher is made once, before the keeper runs.
    if (auto made = FolderWatcher::create()) watcher_ = std::move(*made);
    keeperStarted_ = keeper_.spawn([this](std::stop_token s) { keep(s); });
    if (!keeperStarted_) return;
  }
  requests_.push_back(std::move(r));
  const uint64_t ticket = ++posted_;
  if (watcher_) watcher_->wake();
  keepCv_.notify_all();
  if (wait) {
    lock.wait(keepCv_, stop,
              [&]() REQUIRES(keepMu_) { return served_ >= ticket || !keeperStarted_; });
  }
}

// ---- The keeper ----

void LibraryIndex::keep(std::stop_token stop) {
  keeperStop_ = stop;
  std::stop_callback wakeOnStop(stop, [this] { keepCv_.notify_all(); });
  while (!stop.stop_requested()) {
    std::deque<Request> todo;
    {
      MutexLock lock(keepMu_);
      todo.swap(requests_);
    }
    for (const Request& r : todo) {
      if (stop.stop_requested()) break;
      serve(r);
      MutexLock lock(keepMu_);
      ++served_;
      keepCv_.notify_all();
    }
    const milliseconds timeout = nextWake();
    if (watcher_) {
      for (const FolderNotice& n : watcher_->wait(timeout, stop)) {
        if (!options_.DeafToNotices) onNotice(n);
      }
    } else {
      MutexLock lock(keepMu_);
      lock.waitFor(keepCv_, stop, timeout,
                   [this]() REQUIRES(keepMu_) { return !requests_.empty(); });
    }
    settle();
    const Clock::time_point now = Clock::now();
    std::vector<std::string> due, watched, stale;
    for (const auto& [id, k] : kept_) {
      const Root* root = rootOf(id);
      if (root == nullptr) continue;
      if (!root->Complete && k.retryAt != Clock::time_point{} && k.retryAt <= now)
        stale.push_back(id);
      else if (root->Complete && k.nextPoll <= now)
        (root->State == RootState::Watching ? watched : due).push_back(id);
      else if (root->Complete && root->State == RootState::PollingLimit && k.retryAt <= now &&
               k.retryAt != Clock::time_point{})
        stale.push_back(id);
    }
    for (const auto& id : due) poll(id, ++kept_[id].passes % 10 == 0);
    for (const auto& id : watched) checkRoot(id);
    for (const auto& id : stale) {
      if (const Root* root = rootOf(id)) build(root->Def);
    }
  }
}

milliseconds LibraryIndex::nextWake() const {
  Clock::time_point now = Clock::now();
  Clock::time_point next = now + options_.PollEvery;
  for (const auto& [f, d] : dirty_)
    next = std::min(next, std::min(d.last + options_.Settle, d.first + options_.SettleAtMost));
  for (const auto& [id, k] : kept_) {
    const Root* root = rootOf(id);
    if (root != nullptr && root->Complete) next = std::min(next, k.nextPoll);
    if (k.retryAt != Clock::time_point{}) next = std::min(next, k.retryAt);
  }
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(next - now));
}

void LibraryIndex::serve(const Request& r) {
  switch (r.kind) {
    case Request::Kind::Refresh: {
      forgetRootsBut(r.keep);
      const Root* root = rootOf(r.root.ID);
      if (root == nullptr || !root->Complete || root->Def.Dir != r.root.Dir) {
        build(r.root);
      } else {
        poll(r.root.ID, true);
      }
      return;
    }
    case Request::Kind::Reread: {
      const Root* root = rootOf(r.root.ID);
      if (root == nullptr || root->Def.Dir != r.root.Dir) return;
      if (const IndexedTree::Folder* f = root->Tree.at(r.rel)) reread(r.root.ID, {f->Identity});
      return;
    }
    case Request::Kind::Lose:
      onNotice({FolderNotice::Kind::Lost, -1, ""});
      return;
  }
}

const LibraryIndex::Root* LibraryIndex::rootOf(const std::string& id) const {
  ReaderLock lock(indexMu_);
  auto it = roots_.find(id);
  return it == roots_.end() ? nullptr : &it->second;
}

void LibraryIndex::forgetRootsBut(const std::vector<RootDef>& keep) {
  std::vector<std::string> gone;
  {
    ReaderLock lock(indexMu_);
    for (const auto& [id, root] : roots_) {
      bool kept = std::any_of(keep.begin(), keep.end(), [&id = id, &root = root](const RootDef& d) {
        return d.ID == id && d.Dir == root.Def.Dir;
      });
      if (!kept) gone.push_back(id);
    }
  }
  for (const auto& id : gone) {
    unwatchRoot(id);
    kept_.erase(id);
    WriterLock lock(indexMu_);
    roots_.erase(id);
  }
}

void LibraryIndex::build(const RootDef& def) {
  unwatchRoot(def.ID);
  {
    WriterLock lock(indexMu_);
    Root& root = roots_[def.ID];
    root.Def = def;
    root.Complete = false;
    root.State = RootState::Rebuilding;
  }
  Kept& k = kept_[def.ID];
  // Without a watcher the system's limit of watchers (inotify instances) was reached.
  RootState mode = options_.PollEverything || isRemoteFolder(def.Dir) ? RootState::PollingNetwork
                   : !watcher_                                        ? RootState::PollingLimit
                                                                      : RootState::Watching;
  limitHit_ = false;
  ++builds_;
  const Clock::time_point started = Clock::now();
  buildingTree_ = true;
  struct EndOfBuild {
    std::atomic<bool>& flag;
    ~EndOfBuild() { flag = false; }
  } endOfBuild{buildingTree_};
  IndexedTree tree;
  auto info = readFileInfo(def.Dir);
  bool built = false;
  if (info && info->IsDir) {
    if (mode == RootState::Watching) watchFolder(def.ID, def.Dir, *info);
    auto origin = readWalkFolder(def.Dir, "", "", *info);
    if (origin) {
      origin->Origin = true;
      FoldersSeen seen;
      walkLibrary(
          *origin, seen,
          [&](const WalkFolder& f) {
            tree.put(f.Rel, f.Abs, f.Info, f.Items);
            return !keeperStop_.stop_requested();
          },
          [&](const std::string& abs, const std::string& rel, const std::string& name,
              const FileInfo& sub) -> std::optional<WalkFolder> {
            // The watch comes first: a change made while the folder is read is then noticed.
            if (mode == RootState::Watching && !limitHit_) watchFolder(def.ID, abs, sub);
            return readWalkFolder(abs, rel, name, sub);
          });
      if (keeperStop_.stop_requested()) return;
      (void)tree.relink(FoldersSeen::keyOf(*info, def.Dir), def.Dir);
      built = true;
    }
  }
  if (!built) {
    // The root is gone or unreadable: answered from the disk, tried again later.
    unwatchRoot(def.ID);
    k.backoff = std::min(kLastRetry, std::max(kFirstRetry, k.backoff * 2));
    k.retryAt = Clock::now() + k.backoff;
    return;
  }
  if (limitHit_) {
    // Partial watches would leave some folders silent: poll the whole root instead, and give the
    // watches back for roots that fit.
    unwatchRoot(def.ID);
    mode = RootState::PollingLimit;
    k.backoff = std::min(kLastRetry, std::max(kFirstRetry * 60, k.backoff * 2));
    k.retryAt = Clock::now() + k.backoff;
  } else {
    k.backoff = milliseconds(0);
    k.retryAt = Clock::time_point{};
  }
  k.passes = 0;
  schedulePoll(k);
  std::erase_if(dirty_, [&](const auto& d) { return d.first.first == def.ID; });
  const IndexedTree::Folder* top = tree.at("");
  const int64_t videos = top != nullptr ? videosIn(tree, *top, def.Dir) : 0;
  {
    WriterLock lock(indexMu_);
    Root& root = roots_[def.ID];
    root.Tree = std::move(tree);
    root.Complete = true;
    root.State = mode;
  }
  processLog(fmt::format("library index of {}: {} videos in {:.2f} s, {}", def.Dir, videos,
                         std::chrono::duration<double>(Clock::now() - started).count(),
                         stateText(mode)));
  // The walk's folders, read whole one by one, and the tree this one replaced are free now.
  releaseFreedMemory();
}

// ---- Watches ----

void LibraryIndex::watchFolder(const std::string& rootId, const std::string& abs,
                               const FileInfo& info) {
  if (FolderWatcher::kWatchesTrees && !abs.empty() && rootOf(rootId) != nullptr &&
      abs != rootOf(rootId)->Def.Dir)
    return;  // the root's watch covers the tree
  const FolderRef ref{rootId, FoldersSeen::keyOf(info, abs)};
  if (watchOf_.count(ref) != 0) return;
  WatchRefusal refusal = WatchRefusal::Limit;
  const bool overLimit = watchUsers_.size() >= options_.WatchLimit;
  Result<int64_t> added =
      overLimit ? Result<int64_t>(Error("watch limit")) : watcher_->add(abs, refusal);
  if (!added) {
    // A folder that cannot be watched for another reason cannot be read either; the walk passes
    // over it as it would without the index.
    if (refusal == WatchRefusal::Limit) limitHit_ = true;
    return;
  }
  watchUsers_[*added].insert(ref);
  watchOf_[ref] = *added;
}

void LibraryIndex::unwatch(const FolderRef& folder) {
  auto it = watchOf_.find(folder);
  if (it == watchOf_.end()) return;
  const int64_t watch = it->second;
  watchOf_.erase(it);
  auto users = watchUsers_.find(watch);
  if (users == watchUsers_.end()) return;
  users->second.erase(folder);
  if (users->second.empty()) {
    watchUsers_.erase(users);
    watcher_->remove(watch);
  }
}

void LibraryIndex::unwatchRoot(const std::string& rootId) {
  std::vector<FolderRef> mine;
  for (const auto& [ref, watch] : watchOf_) {
    if (ref.first == rootId) mine.push_back(ref);
  }
  for (const auto& ref : mine) unwatch(ref);
}

bool LibraryIndex::watching(const std::string& rootId) const {
  const Root* root = rootOf(rootId);
  return root != nullptr && root->Complete && root->State == RootState::Watching;
}

// ---- Notices ----

void LibraryIndex::onNotice(const FolderNotice& n) {
  if (n.kind == FolderNotice::Kind::Lost) {
    std::vector<std::string> ids;
    for (const auto& [ref, watch] : watchOf_) {
      if (n.Watch == -1 || watch == n.Watch) ids.push_back(ref.first);
    }
    if (n.Watch == -1) {
      ReaderLock lock(indexMu_);
      for (const auto& [id, root] : roots_) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) markStale(id);
    return;
  }
  auto users = watchUsers_.find(n.Watch);
  if (users == watchUsers_.end()) return;
  const std::set<FolderRef> refs = users->second;
  for (const FolderRef& ref : refs) {
    const Root* root = rootOf(ref.first);
    if (root == nullptr || !root->Complete) continue;
    const IndexedTree::Folder* top = root->Tree.at("");
    const bool isRoot = top != nullptr && top->Identity == ref.second;
    if (n.kind == FolderNotice::Kind::Gone) {
      // A folder below the root is re-read through its parent's notice; the root itself has no
      // parent here.
      unwatch(ref);
      if (isRoot) markStale(ref.first);
      continue;
    }
    if (!FolderWatcher::kWatchesTrees) {
      markDirty(ref);
      continue;
    }
    // One watch for the tree: the entry's folder is dirty, or its nearest folder the index knows
    // (a notice from inside a folder that is new to the index), and the entry itself if it is a
    // folder whose own time changed.
    if (const IndexedTree::Folder* self = root->Tree.at(n.Path))
      markDirty({ref.first, self->Identity});
    std::string parent = n.Path;
    do {
      const size_t slash = parent.rfind('/');
      parent = slash == std::string::npos ? "" : parent.substr(0, slash);
      if (const IndexedTree::Folder* f = root->Tree.at(parent)) {
        markDirty({ref.first, f->Identity});
        break;
      }
    } while (!parent.empty());
  }
}

void LibraryIndex::markDirty(const FolderRef& f) {
  const Clock::time_point now = Clock::now();
  auto [it, added] = dirty_.try_emplace(f, Dirty{now, now});
  if (!added) it->second.last = now;
}

void LibraryIndex::markStale(const std::string& rootId) {
  unwatchRoot(rootId);
  std::erase_if(dirty_, [&](const auto& d) { return d.first.first == rootId; });
  {
    WriterLock lock(indexMu_);
    auto it = roots_.find(rootId);
    if (it == roots_.end()) return;
    it->second.Complete = false;
    it->second.State = RootState::Rebuilding;
  }
  // The first retry at once; a root that stays unreadable backs off (build doubles the delay).
  Kept& k = kept_[rootId];
  k.retryAt = Clock::now();
}

void LibraryIndex::settle() {
  const Clock::time_point now = Clock::now();
  std::map<std::string, std::vector<IndexedTree::Key>> ready;
  std::map<std::string, size_t> perRoot;
  for (const auto& [f, d] : dirty_) ++perRoot[f.first];
  for (auto it = dirty_.begin(); it != dirty_.end();) {
    const auto& [f, d] = *it;
    if (perRoot[f.first] > options_.BurstFolders) {
      ++it;
      continue;
    }
    if (d.last + options_.Settle <= now || d.first + options_.SettleAtMost <= now) {
      ready[f.first].push_back(f.second);
      it = dirty_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [id, n] : perRoot) {
    if (n > options_.BurstFolders) {
      // Reading the whole root once costs less than reading this many folders one by one.
      std::erase_if(dirty_, [&id = id](const auto& d) { return d.first.first == id; });
      markStale(id);
    }
  }
  for (const auto& [id, keys] : ready) reread(id, keys);
}

// ---- Reading the disk ----

void LibraryIndex::reread(const std::string& rootId, const std::vector<IndexedTree::Key>& keys) {
  const Root* root = rootOf(rootId);
  if (root == nullptr || !root->Complete) return;
  const RootDef def = root->Def;
  const bool watches = root->State == RootState::Watching;
  const IndexedTree::Folder* top = root->Tree.at("");
  if (top == nullptr) return;
  const IndexedTree::Key rootKey = top->Identity;
  struct Read {
    std::string rel;
    std::string abs;
    FileInfo info;
    std::vector<DirItem> items;
  };
  std::vector<Read> reads;
  std::vector<IndexedTree::Key> gone;
  for (const IndexedTree::Key& key : keys) {
    if (keeperStop_.stop_requested()) return;
    const IndexedTree::Folder* f = root->Tree.find(key);
    if (f == nullptr) continue;
    const std::string abs = folderAt(def.Dir, f->Rel);
    auto info = readFileInfo(abs);
    if (!info || FoldersSeen::keyOf(*info, abs) != key) {
      if (key == rootKey) {
        markStale(rootId);
        return;
      }
      // Moved or replaced: the re-read of its parent finds it under its new name, or drops it.
      continue;
    }
    std::optional<WalkFolder> now = readWalkFolder(abs, f->Rel, "", *info);
    if (!now) {
      gone.push_back(key);  // unreadable now: a walk passes over it
      continue;
    }
    // Folders new to the index are read now, each watched before it is read.
    FoldersSeen seen;
    walkLibrary(
        *now, seen,
        [&](const WalkFolder& w) {
          reads.push_back({w.Rel, w.Abs, w.Info, w.Items});
          return !keeperStop_.stop_requested();
        },
        [&](const std::string& abs2, const std::string& rel, const std::string& name,
            const FileInfo& sub) -> std::optional<WalkFolder> {
          if (root->Tree.find(FoldersSeen::keyOf(sub, abs2)) != nullptr) return std::nullopt;
          if (watches) watchFolder(rootId, abs2, sub);
          return readWalkFolder(abs2, rel, name, sub);
        });
  }
  if (keeperStop_.stop_requested()) return;  // what was read may be a part of the folders
  if (limitHit_) {
    limitHit_ = false;
    markStale(rootId);  // the rebuild finds the limit again and polls
    return;
  }
  std::vector<IndexedTree::Key> dropped;
  {
    WriterLock lock(indexMu_);
    auto it = roots_.find(rootId);
    if (it == roots_.end()) return;
    IndexedTree& tree = it->second.Tree;
    for (const auto& key : gone) tree.erase(key);
    for (const Read& r : reads) tree.put(r.rel, r.abs, r.info, r.items);
    dropped = tree.relink(rootKey, def.Dir);
  }
  for (const auto& key : gone) unwatch({rootId, key});
  for (const auto& key : dropped) unwatch({rootId, key});
}

void LibraryIndex::checkRoot(const std::string& rootId) {
  const Root* root = rootOf(rootId);
  if (root == nullptr || !root->Complete) return;
  const IndexedTree::Folder* top = root->Tree.at("");
  const std::optional<FileInfo> now = readFileInfo(root->Def.Dir);
  if (top == nullptr || !now || FoldersSeen::keyOf(*now, root->Def.Dir) != top->Identity) {
    // Its watch may never end by itself (a drive pulled out, or a system that completes no watch
    // of a removed folder), and while it lasts the removed folder stays pending deletion.
    markStale(rootId);
    return;
  }
  schedulePoll(kept_[rootId]);
}

void LibraryIndex::schedulePoll(Kept& k) const {
  // Spread the polls of many roots: a sixth of the interval either way.
  static thread_local std::mt19937 spread{std::random_device{}()};
  const auto sixth = options_.PollEvery.count() / 6;
  std::uniform_int_distribution<int64_t> jitter(-sixth, sixth);
  k.nextPoll = Clock::now() + options_.PollEvery + milliseconds(jitter(spread));
}

void LibraryIndex::poll(const std::string& rootId, bool everything) {
  const Root* root = rootOf(rootId);
  if (root == nullptr || !root->Complete) return;
  const int64_t thisSecond = nowUnix();
  std::vector<IndexedTree::Key> changed;
  for (const auto& [key, rel] : root->Tree.folders()) {
    // On a network drive each look is a round trip: a pass over a large share takes long.
    if (keeperStop_.stop_requested()) return;
    const IndexedTree::Folder* f = root->Tree.find(key);
    if (everything) {
      changed.push_back(key);
      continue;
    }
    auto info = readFileInfo(folderAt(root->Def.Dir, rel));
    // A folder changed again within the second of its time may not show it in that time.
    if (!info || !(*info == f->Info) || info->ModUnix >= thisSecond - 1) changed.push_back(key);
  }
  schedulePoll(kept_[rootId]);
  reread(rootId, changed);
}

}  // namespace kelloma
