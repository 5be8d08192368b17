// A file for data that is checked before it is used: nobody but this process can have planted,
// opened or swapped it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelloma {

class PrivateFile {
 public:
  // Makes a new file in dir named prefix + random letters + suffix, open for reading and writing
  // and accessible to this user alone. It is made exclusively: never an entry that was already
  // there, never through a link.
  static Result<PrivateFile> create(const std::string& dir, std::string_view prefix,
                                    std::string_view suffix);

  PrivateFile(PrivateFile&& other) noexcept;
  PrivateFile& operator=(PrivateFile&&) = delete;
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;
  // Closes the file and removes it, unless moveTo moved it away.
  ~PrivateFile();

  const std::string& path() const { return path_; }

  // Appends all of data.
  Status write(std::string_view data);

  // A stream that reads this same open file from its start, for readers that take a stream; it
  // never opens the file again by name, so what was written and checked is what is read. The
  // caller owns the stream and closes it.
  Result<std::FILE*> readStream();

  // Closes the file and moves it onto dest, replacing what is there. Afterwards the object owns
  // no file; on failure it still owns this one.
  Status moveTo(const std::string& dest);

 private:
  PrivateFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;  // empty once the file has been moved away
};

}  // namespace kelloma
