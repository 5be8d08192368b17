#include "platform/file_io.h"

#include <chrono>
#include <cstdint>

#include "util/local_time.h"
#include "util/paths.h"

namespace kelloma {

namespace {

// Reads file to its end; fails once more than maxBytes were read.
Result<std::string> readAll(ReadOnlyFile& file, size_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > maxBytes) return Error("file too large");
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return file.error();
  return readAll(*file, std::string().max_size());
}

Result<std::string> readRegularFileUpTo(const std::string& path, size_t maxBytes) {
  auto file = ReadOnlyFile::open(path);
  if (!file) return file.error();
  auto info = file->info();
  if (!info) return info.error();
  if (!info->IsRegular) return Error("not a regular file");
  if (static_cast<uint64_t>(info->Size) > maxBytes) return Error("file too large");
  // The size is only a hint: the file may grow while it is read.
  return readAll(*file, maxBytes);
}

Status writeFileAtomic(const std::string& path, std::string_view data, unsigned perms) {
  if (Status dir = createDirectories(dirName(path), 0755); !dir) return dir;
  std::string tmp = path + ".tmp";
  auto file = NewFile::create(tmp, perms);
  if (!file) return file.error();
  Status written = file->write(data);
  if (written) written = file->close();
  if (!written) {
    (void)removeFile(tmp);
    return written;
  }
  // The target is never removed to make way: if the rename fails, the old file stays whole and
  // the new content stays in the temporary file for the next write to replace.
  return replaceFile(tmp, path);
}

Result<std::string> keepBrokenFileAside(const std::string& path) {
  std::string aside =
      path + ".broken-" + std::to_string(unixSeconds(std::chrono::system_clock::now()));
  if (Status moved = replaceFile(path, aside); !moved) return moved.error();
  return aside;
}

}  // namespace kelloma
