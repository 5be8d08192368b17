// Change notices for folders: the system tells which folders changed, so that a reader of the
// disk can re-read only those. Notices say that something changed, never what: the receiver
// re-reads what it names. Notices can be lost (a full queue, a network share that sends none, a
// watched folder removed), and a loss is always reported as one, never left silent.
//
// Two shapes behind one interface: with inotify a watch covers one folder's own entries, so a
// tree needs one watch per folder, each added before the folder is read so that nothing falls
// between; with ReadDirectoryChangesW one watch covers a whole tree (kWatchesTrees). A watcher
// is used by one thread at a time; wake may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "util/result.h"

namespace kelloma {

// One notice.
struct FolderNotice {
  enum class Kind {
    Changed,  // an entry of the folder changed: added, removed, renamed, written, re-timed
    Lost,  // notices were dropped; every folder of the watch (all watches: Watch -1) may be stale
    Gone,  // the watched folder was removed, renamed or unmounted; its watch has ended
  };
  Kind kind = Kind::Changed;
  int64_t Watch = -1;
  // The changed entry, relative to the watched folder with "/" between elements; empty for the
  // watched folder itself.
  std::string Path;
};

// Why a watch could not be added.
enum class WatchRefusal {
  None,
  Limit,   // the system's limit of watches is reached (inotify's max_user_watches)
  Failed,  // any other reason: the folder is gone, unreadable, or the system refused
};

class FolderWatcher {
 public:
  // Whether one watch covers the folder's whole tree rather than its own entries.
  static const bool kWatchesTrees;

  // Fails with the system's message when no watcher can be made.
  static Result<std::unique_ptr<FolderWatcher>> create();
  virtual ~FolderWatcher() = default;

  // Starts watching the folder at dir and returns the watch's id, the same id again for a folder
  // watched already under any name. refusal tells why it failed.
  virtual Result<int64_t> add(const std::string& dir, WatchRefusal& refusal) = 0;
  // Ends a watch; unknown ids are ignored.
  virtual void remove(int64_t watch) = 0;
  // The notices that arrived, waiting up to timeout for the first; empty after the timeout, a
  // stop or a wake.
  virtual std::vector<FolderNotice> wait(std::chrono::milliseconds timeout,
                                         std::stop_token stop) = 0;
  // Ends a wait in progress (or the next one) at once.
  virtual void wake() = 0;
};

// Whether the folder lies on a file system that sends no change notices or sends them unreliably:
// a network share (NFS, SMB/CIFS, a mapped or UNC drive) or a FUSE mount. False when unknown.
bool isRemoteFolder(const std::string& dir);

}  // namespace kelloma
