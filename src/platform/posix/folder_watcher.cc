#include "platform/folder_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kelloma {

const bool FolderWatcher::kWatchesTrees = false;

namespace {

// What a watch reports: changes of the folder's entries and the end of the folder itself. Reads
// are left out (IN_ACCESS, IN_OPEN): a player streaming a video must not keep its folder dirty.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

class InotifyWatcher final : public FolderWatcher {
 public:
  InotifyWatcher(int fd, int wakeRead, int wakeWrite)
      : fd_(fd), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~InotifyWatcher() override {
    ::close(fd_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  Result<int64_t> add(const std::string& dir, WatchRefusal& refusal) override {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kWatchMask);
    if (wd < 0) {
      // ENOSPC is the per-user watch limit (max_user_watches), ENOMEM the kernel's memory.
      refusal = errno == ENOSPC ? WatchRefusal::Limit : WatchRefusal::Failed;
      return Error(fmt::format("watch {}: {}", dir, std::strerror(errno)));
    }
    refusal = WatchRefusal::None;
    return static_cast<int64_t>(wd);
  }

  void remove(int64_t watch) override { (void)::inotify_rm_watch(fd_, static_cast<int>(watch)); }

  std::vector<FolderNotice> wait(std::chrono::milliseconds timeout, std::stop_token stop) override {
    std::stop_callback onStop(stop, [this] { wake(); });
    std::vector<FolderNotice> out;
    if (stop.stop_requested()) return out;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return out;
    if (fds[1].revents != 0) drainWake();
    if (fds[0].revents != 0) readNotices(out);
    return out;
  }

  void wake() override {
    char c = 0;
    (void)!::write(wakeWrite_, &c, 1);  // a full pipe already wakes the wait
  }

 private:
  void drainWake() {
    char buf[64];
    while (::read(wakeRead_, buf, sizeof buf) > 0) {
    }
  }

  void readNotices(std::vector<FolderNotice>& out) {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        noticeOf(*ev, out);
      }
    }
  }

  static void noticeOf(const inotify_event& ev, std::vector<FolderNotice>& out) {
    if (ev.mask & IN_Q_OVERFLOW) {
      out.push_back({FolderNotice::Kind::Lost, -1, ""});
      return;
    }
    // IN_IGNORED follows the end of every watch, whether removed by us or by the system; the
    // self events before it already told the folder was gone. A folder moved keeps its watch:
    // the notice says only that it is no longer where it was.
    if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
      out.push_back({FolderNotice::Kind::Gone, ev.wd, ""});
      return;
    }
    if (ev.mask & IN_IGNORED) return;
    out.push_back({FolderNotice::Kind::Changed, ev.wd, ev.len > 0 ? std::string(ev.name) : ""});
  }

  const int fd_;
  const int wakeRead_;
  const int wakeWrite_;
};

}  // namespace

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create() {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Error(fmt::format("inotify: {}", std::strerror(errno)));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
    Error err(fmt::format("pipe: {}", std::strerror(errno)));
    ::close(fd);
    return err;
  }
  return std::unique_ptr<FolderWatcher>(new InotifyWatcher(fd, pipeFds[0], pipeFds[1]));
}

bool isRemoteFolder(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  // The magic numbers of linux/magic.h and the CIFS/SMB2 client: NFS, SMB (old client), CIFS,
  // SMB2, FUSE (sshfs, rclone and their kin), AFS, Coda, 9p.
  switch (static_cast<uint32_t>(st.f_type)) {
    case 0x6969:
    case 0x517B:
    case 0xFF534D42:
    case 0xFE534D42:
    case 0x65735546:
    case 0x5346414F:
    case 0x73757245:
    case 0x01021997:
      return true;
    default:
      return false;
  }
}

}  // namespace kelloma
