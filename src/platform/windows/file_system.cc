// Files through handles opened with every sharing mode, so that a video being streamed can still
// be renamed or removed by the user, as on POSIX systems.
#include "platform/file_system.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/file_index_override.h"
#include "platform/windows/wide.h"
#include "util/paths.h"

namespace kelloma {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond ticks between 1601-01-01 (FILETIME's epoch) and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
// The rename class of Windows 10 1607 and later; the headers name it only for a newer
// _WIN32_WINNT than the build targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

Error systemError(const char* op, const std::string& path, DWORD code = ::GetLastError()) {
  return Error(fmt::format("{} {}: {}", op, path, systemMessage(code)));
}

HANDLE handleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// fileTime: 100-nanosecond ticks since 1601, as FILETIME and the folder listing give it.
void setModTime(int64_t fileTime, FileInfo& info) {
  int64_t ticks = fileTime - kUnixEpochTicks;
  // Rounded down, also before 1970, like POSIX seconds with non-negative nanoseconds.
  int64_t secs = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --secs;
  }
  info.ModUnix = secs;
  info.ModNanos = rest * 100;
}

Result<FileInfo> infoOfHandle(HANDLE h, const char* op, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION fi{};
  if (!::GetFileInformationByHandle(h, &fi)) return systemError(op, path);
  FileInfo info;
  info.IsDir = (fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.IsRegular = !info.IsDir && ::GetFileType(h) == FILE_TYPE_DISK;
  if (info.IsRegular) {
    info.Size =
        static_cast<int64_t>(static_cast<uint64_t>(fi.nFileSizeHigh) << 32 | fi.nFileSizeLow);
  }
  setModTime(static_cast<int64_t>(fi.ftLastWriteTime.dwHighDateTime) << 32 |
                 fi.ftLastWriteTime.dwLowDateTime,
             info);
  info.Id = {fi.dwVolumeSerialNumber,
             reportedFileIndex(static_cast<uint64_t>(fi.nFileIndexHigh) << 32 | fi.nFileIndexLow)};
  return info;
}

// Opens path (following links) for access; folders too, which need backup semantics.
HANDLE openPath(const std::string& path, DWORD access, DWORD disposition = OPEN_EXISTING,
                DWORD share = kShareAll) {
  return ::CreateFileW(widePath(path).c_str(), access, share, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

std::optional<FileInfo> readFileInfo(const std::string& path) {
  HANDLE h = openPath(path, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto info = infoOfHandle(h, "stat", path);
  ::CloseHandle(h);
  if (!info) return std::nullopt;
  return *info;
}

bool isDirectory(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(widePath(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  auto info = readFileInfo(path);  // a link: what it leads to decides
  return info && info->IsDir;
}

Result<std::vector<FolderEntry>> readFolder(const std::string& dir, FolderDetail detail,
                                            const std::function<bool(std::string_view)>& keep) {
  HANDLE h = openPath(dir, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", dir);
  auto folder = infoOfHandle(h, "open", dir);
  if (folder && !folder->IsDir) folder = systemError("open", dir, ERROR_DIRECTORY);
  if (!folder) {
    ::CloseHandle(h);
    return folder.error();
  }
  // The folder's own listing carries each entry's size, time and file index in bulk; opening every
  // entry instead costs a round trip to the file system per file, which dominates large folders.
  std::vector<FolderEntry> entries;
  std::vector<char> buf(64 * 1024);  // allocated aligned for any record type
  auto cls = FileIdBothDirectoryRestartInfo;
  while (::GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
    cls = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + at);
      std::string name =
          fromWide(std::wstring_view(found->FileName, found->FileNameLength / sizeof(wchar_t)));
      if (name != "." && name != ".." && (!keep || keep(name))) {
        FolderEntry entry{name, std::nullopt};
        if (detail == FolderDetail::WithInfo) {
          if (found->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The listing describes the link itself; what it leads to decides.
            entry.Info = readFileInfo(joinPath(dir, name));
          } else {
            FileInfo info;
            info.IsDir = (found->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            info.IsRegular = !info.IsDir;
            if (info.IsRegular) info.Size = found->EndOfFile.QuadPart;
            setModTime(found->LastWriteTime.QuadPart, info);
            info.Id = {folder->Id.Volume,
                       reportedFileIndex(static_cast<uint64_t>(found->FileId.QuadPart))};
            entry.Info = info;
          }
        }
        entries.push_back(std::move(entry));
      }
      if (found->NextEntryOffset == 0) break;
      at += found->NextEntryOffset;
    }
  }
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (code != ERROR_NO_MORE_FILES) return systemError("read", dir, code);
  return entries;
}

Result<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  HANDLE h = openPath(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path);
  return ReadOnlyFile(reinterpret_cast<intptr_t>(h), path);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(handleOf(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

Result<FileInfo> ReadOnlyFile::info() const {
  return infoOfHandle(handleOf(handle_), "stat", path_);
}

Result<size_t> ReadOnlyFile::readAt(uint64_t offset, char* buf, size_t n) const {
  size_t got = 0;
  while (got < n) {
    OVERLAPPED at{};
    uint64_t pos = offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    DWORD r = 0;
    if (!::ReadFile(handleOf(handle_), buf + got, want, &r, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return systemError("read", path_);
    }
    if (r == 0) break;
    got += r;
  }
  return got;
}

Result<size_t> ReadOnlyFile::read(char* buf, size_t n) {
  DWORD r = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  if (!::ReadFile(handleOf(handle_), buf, want, &r, nullptr)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return systemError("read", path_, code);
  }
  return static_cast<size_t>(r);
}

Result<NewFile> NewFile::create(const std::string& path, unsigned /*perms*/) {
  // No permission bits here: a new file takes its folder's access list, which in the user's
  // profile already keeps other users out.
  HANDLE h =
      ::CreateFileW(widePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemError("open", path);
  return NewFile(reinterpret_cast<intptr_t>(h), path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(handleOf(handle_));
}

Status NewFile::write(std::string_view data) {
  if (handle_ == -1) return systemError("write", path_, ERROR_INVALID_HANDLE);
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(handleOf(handle_), data.data(), want, &put, nullptr)) {
      return systemError("write", path_);
    }
    data.remove_prefix(put);
  }
  return Status::Ok();
}

Status NewFile::close() {
  if (handle_ == -1) return systemError("close", path_, ERROR_INVALID_HANDLE);
  HANDLE h = handleOf(handle_);
  handle_ = -1;
  if (!::CloseHandle(h)) return systemError("close", path_);
  return Status::Ok();
}

Status createDirectories(const std::string& dir, unsigned perms) {
  if (dir.empty()) return Status::Ok();
  DWORD attrs = ::GetFileAttributesW(widePath(dir).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Status::Ok();
    return Error(fmt::format("mkdir {}: Not a directory", dir));
  }
  std::string parent = dirName(dir);
  if (parent != dir && !parent.empty()) {
    if (Status up = createDirectories(parent, perms); !up) return up;
  }
  if (!::CreateDirectoryW(widePath(dir).c_str(), nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return systemError("mkdir", dir);
  }
  return Status::Ok();
}

Status replaceFile(const std::string& from, const std::string& to) {
  // With POSIX semantics the name moves over a file that readers hold open (a thumbnail being
  // served), and they keep reading the old content, as on POSIX systems; a plain replacing move
  // is refused while the target is open. Older systems and some file systems lack them.
  HANDLE h = openPath(from, DELETE | SYNCHRONIZE);
  if (h != INVALID_HANDLE_VALUE) {
    std::wstring target = widePath(to);
    std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    bool renamed =
        ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buf.size()));
    ::CloseHandle(h);
    if (renamed) return Status::Ok();
  }
  if (!::MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Error(fmt::format("rename {} {}: {}", from, to, systemMessage(::GetLastError())));
  }
  return Status::Ok();
}

Status removeFile(const std::string& path) {
  if (!::DeleteFileW(widePath(path).c_str())) return systemError("unlink", path);
  return Status::Ok();
}

void keepNewFilesOwnerWritable() {}

}  // namespace kelloma
