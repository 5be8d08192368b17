// One recursive ReadDirectoryChangesW watch per folder, read overlapped so that one thread waits
// on all of them and on its wake event at once.
#include "platform/folder_watcher.h"

#include <windows.h>

#include <map>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/wide.h"

namespace kelloma {

const bool FolderWatcher::kWatchesTrees = true;

namespace {

// Over SMB a larger buffer fails the call outright; 64 KiB holds some thousand notices.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES;

struct Watch {
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  // DWORD-aligned, as the notices require.
  std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  bool pending = false;  // a read is in flight: the buffer is the system's until it ends

  ~Watch() {
    if (dir != INVALID_HANDLE_VALUE) {
      if (pending) {
        ::CancelIoEx(dir, &ov);
        DWORD ignored = 0;
        (void)::GetOverlappedResult(dir, &ov, &ignored, TRUE);
      }
      ::CloseHandle(dir);
    }
    if (ov.hEvent != nullptr) ::CloseHandle(ov.hEvent);
  }

  bool arm() {
    pending = ::ReadDirectoryChangesW(dir, buffer.data(), kBufferBytes, TRUE, kNotifyFilter,
                                      nullptr, &ov, nullptr) != 0;
    return pending;
  }
};

class DirectoryChangesWatcher final : public FolderWatcher {
 public:
  explicit DirectoryChangesWatcher(HANDLE wakeEvent) : wake_(wakeEvent) {}
  ~DirectoryChangesWatcher() override {
    watches_.clear();
    ::CloseHandle(wake_);
  }

  Result<int64_t> add(const std::string& dir, WatchRefusal& refusal) override {
    refusal = WatchRefusal::Failed;
    auto w = std::make_unique<Watch>();
    w->dir =
        ::CreateFileW(widePath(dir).c_str(), FILE_LIST_DIRECTORY,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return failure(dir);
    BY_HANDLE_FILE_INFORMATION fi{};
    if (!::GetFileInformationByHandle(w->dir, &fi)) return failure(dir);
    const auto identity = std::make_pair(
        fi.dwVolumeSerialNumber, static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow);
    if (auto known = byIdentity_.find(identity); known != byIdentity_.end()) {
      refusal = WatchRefusal::None;
      return known->second;
    }
    w->ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (w->ov.hEvent == nullptr || !w->arm()) return failure(dir);
    // The watch limit of inotify has no counterpart here: one handle per tree.
    refusal = WatchRefusal::None;
    int64_t id = next_++;
    watches_[id] = std::move(w);
    byIdentity_[identity] = id;
    identities_[id] = identity;
    return id;
  }

  void remove(int64_t watch) override {
    if (auto it = identities_.find(watch); it != identities_.end()) {
      byIdentity_.erase(it->second);
      identities_.erase(it);
    }
    watches_.erase(watch);
  }

  std::vector<FolderNotice> wait(std::chrono::milliseconds timeout, std::stop_token stop) override {
    std::stop_callback onStop(stop, [this] { wake(); });
    std::vector<FolderNotice> out;
    if (stop.stop_requested()) return out;
    std::vector<HANDLE> handles{wake_};
    std::vector<int64_t> ids;
    for (const auto& [id, w] : watches_) {
      if (handles.size() == MAXIMUM_WAIT_OBJECTS) break;
      handles.push_back(w->ov.hEvent);
      ids.push_back(id);
    }
    DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                       static_cast<DWORD>(timeout.count()));
    if (r == WAIT_TIMEOUT || r == WAIT_FAILED || r == WAIT_OBJECT_0) return out;
    // One completed; look at every watch so that none starves behind a busy one.
    for (int64_t id : ids) collect(id, out);
    return out;
  }

  void wake() override { ::SetEvent(wake_); }

 private:
  Error failure(const std::string& dir) {
    return Error(fmt::format("watch {}: {}", dir, systemMessage(::GetLastError())));
  }

  // Reads the notices of one watch if its read completed, and reads again.
  void collect(int64_t id, std::vector<FolderNotice>& out) {
    Watch& w = *watches_.at(id);
    if (::WaitForSingleObject(w.ov.hEvent, 0) != WAIT_OBJECT_0) return;
    DWORD bytes = 0;
    BOOL ok = ::GetOverlappedResult(w.dir, &w.ov, &bytes, FALSE);
    DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    w.pending = false;
    ::ResetEvent(w.ov.hEvent);
    if (!ok && err != ERROR_NOTIFY_ENUM_DIR) {
      // The folder went away (ERROR_ACCESS_DENIED once it is deleted) or the share dropped.
      out.push_back({FolderNotice::Kind::Gone, id, ""});
      remove(id);
      return;
    }
    if (!ok || bytes == 0) {
      // ERROR_NOTIFY_ENUM_DIR, or a zero-byte completion: the buffer overflowed.
      out.push_back({FolderNotice::Kind::Lost, id, ""});
    } else {
      parse(id, w, bytes, out);
    }
    if (!w.arm()) {
      out.push_back({FolderNotice::Kind::Gone, id, ""});
      remove(id);
    }
  }

  static void parse(int64_t id, const Watch& w, DWORD bytes, std::vector<FolderNotice>& out) {
    const auto* base = reinterpret_cast<const char*>(w.buffer.data());
    for (DWORD at = 0; at < bytes;) {
      const auto* n = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
      std::string path =
          fromWide(std::wstring_view(n->FileName, n->FileNameLength / sizeof(WCHAR)));
      for (char& c : path) {
        if (c == '\\') c = '/';
      }
      out.push_back({FolderNotice::Kind::Changed, id, std::move(path)});
      if (n->NextEntryOffset == 0) break;
      at += n->NextEntryOffset;
    }
  }

  const HANDLE wake_;
  int64_t next_ = 1;
  std::map<int64_t, std::unique_ptr<Watch>> watches_;
  std::map<std::pair<DWORD, uint64_t>, int64_t> byIdentity_;
  std::map<int64_t, std::pair<DWORD, uint64_t>> identities_;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create() {
  HANDLE wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) return Error(fmt::format("watcher: {}", systemMessage(::GetLastError())));
  return std::unique_ptr<FolderWatcher>(new DirectoryChangesWatcher(wake));
}

bool isRemoteFolder(const std::string& dir) {
  std::wstring path = toWide(dir);
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  if (path.starts_with(L"\\\\")) return true;  // a UNC path: \\server\share\...
  if (path.size() < 2 || path[1] != L':') return false;
  std::wstring drive = path.substr(0, 2) + L"\\";
  return ::GetDriveTypeW(drive.c_str()) == DRIVE_REMOTE;
}

}  // namespace kelloma
