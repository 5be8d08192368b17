// Files and folders as the operating system keeps them: what a file is, what a folder holds, a
// file opened for reading at any offset, a new file being written, folders made, files renamed
// and removed. Paths are UTF-8 on every system. Error texts are "<operation> <path>: <the
// system's message>", the operation one of open, stat, read, write, close, mkdir, rename, unlink.
// Every function may be called from any thread; one open file may be read from several threads at
// once (readAt keeps no position), a new file is written by one thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelloma {

// Which file this is, apart from its name: the same for two names of one file (hard links, a
// rename), different for two files that exist at once. Device and inode here; volume serial and
// file index where there are no inodes.
struct FileIdentity {
  uint64_t Volume = 0;
  uint64_t Index = 0;

  auto operator<=>(const FileIdentity&) const = default;
};

// What the file system tells about one file or folder. Links are followed: a link to a video
// gives the video's size, a link to a folder counts as a folder.
struct FileInfo {
  int64_t Size = 0;     // bytes of a regular file; 0 for anything else
  int64_t ModUnix = 0;  // modification time in whole Unix seconds (rounded down)
  bool IsDir = false;
  // Which file this is, to the finest detail the system gives: a file rewritten within the same
  // second or replaced by another one of the same size and time still differs here.
  int64_t ModNanos = 0;  // the modification time's nanoseconds beyond ModUnix
  FileIdentity Id{};
  bool IsRegular = false;  // a plain file: neither folder, device, pipe nor socket

  // Equal: the same version of the same file.
  bool operator==(const FileInfo&) const = default;
};

// The information of the file or folder at path; nothing when there is none there or it cannot
// be looked up.
std::optional<FileInfo> readFileInfo(const std::string& path);
// Whether path names a folder or a link to one.
bool isDirectory(const std::string& path);

// For testing: every file information read from now on reports index as its file index (0 or all
// ones, as file systems without stable ids give), or the system's own again when index is empty.
void forceFileIndexForTesting(std::optional<uint64_t> index);

// One entry of a folder.
struct FolderEntry {
  std::string Name;
  // Present when readFolder was asked for it and it could be looked up (links followed); a
  // dangling link or an entry removed meanwhile has none.
  std::optional<FileInfo> Info;
};

// Whether readFolder looks up each entry's information.
enum class FolderDetail { NamesOnly, WithInfo };

// The entries of the folder dir in the order the system gives them, without "." and "..". Only
// names for which keep returns true (all when keep is empty) are listed and looked up. With
// WithInfo each entry is looked up relative to the open folder, which costs far less than a
// lookup through the whole path per entry. Errors: "open <dir>: ..." when the folder cannot be
// opened (missing, not a folder, no permission), "read <dir>: ..." when reading it fails.
Result<std::vector<FolderEntry>> readFolder(const std::string& dir, FolderDetail detail,
                                            const std::function<bool(std::string_view)>& keep = {});

// A file open for reading, closed when the object goes. Move-only.
class ReadOnlyFile {
 public:
  // Opens path for reading. It never waits: a pipe or device under that name opens at once (and
  // info() shows it is not a regular file). Errors: "open <path>: ...".
  static Result<ReadOnlyFile> open(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The information of the open file, whatever its name means by now. Errors: "stat <path>: ...".
  Result<FileInfo> info() const;

  // Reads up to n bytes from offset into buf without moving any position; fewer than n only
  // where the file ends (0 at or after its end). Errors: "read <path>: ...".
  Result<size_t> readAt(uint64_t offset, char* buf, size_t n) const;

  // Reads up to n bytes from the current position and moves it on; 0 at the end. For files
  // read from start to end once. Errors: "read <path>: ...".
  Result<size_t> read(char* buf, size_t n);

  const std::string& path() const { return path_; }

 private:
  ReadOnlyFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  friend Result<size_t> sendFileToSocket(intptr_t socket, const ReadOnlyFile& file, uint64_t offset,
                                         size_t n);

  intptr_t handle_ = -1;
  std::string path_;
};

// A file being written from its start, closed when the object goes. Move-only.
class NewFile {
 public:
  // Creates path, or empties the file there, with exactly the permission bits perms (on systems
  // with permission bits; the process's umask does not narrow them). Errors: "open <path>: ...".
  static Result<NewFile> create(const std::string& path, unsigned perms);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  // Appends all of data. Errors: "write <path>: ...".
  Status write(std::string_view data);
  // Closes the file; a failure here can mean data never reached the disk. Errors:
  // "close <path>: ...". Afterwards write fails.
  Status close();

  const std::string& path() const { return path_; }

 private:
  NewFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  intptr_t handle_ = -1;
  std::string path_;
};

// Creates dir and its missing parents with the permission bits perms. A folder already there is
// success; a file standing where a folder should be fails with "mkdir <dir>: Not a directory".
Status createDirectories(const std::string& dir, unsigned perms = 0755);

// Renames from onto to in one step: readers of to see the old file or the new one, never none
// and never a mix. A file at to is replaced; a folder at to is replaced only when empty and
// from is a folder. Errors: "rename <from> <to>: ...".
Status replaceFile(const std::string& from, const std::string& to);

// Removes the file at path. Errors: "unlink <path>: ...", a missing file among them.
Status removeFile(const std::string& path);

// Keeps files and folders the process creates from being writable by other users (a umask of
// 022 where there is one; nothing elsewhere). For the whole process: call before threads start.
void keepNewFilesOwnerWritable();

}  // namespace kelloma
