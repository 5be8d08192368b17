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

  // The system's calls under the portable part, one set in posix/ and one in windows/. Each
  // leaves errno set when it fails.
  // Closes fd; false when the close reported an error.
  static bool closeFile(int fd);
  // Removes the file at path; a failure leaves it behind.
  static void removeFile(const std::string& path);
  // Writes up to size bytes of data to fd, taking an interruption as no progress: the count
  // written, or -1.
  static long writeSome(int fd, const char* data, size_t size);
  // A new descriptor of fd's open file, kept from child processes; -1 on failure.
  static int duplicateFile(int fd);
  // A binary stream for reading that takes over fd; nullptr on failure, fd left open.
  static std::FILE* streamForReading(int fd);
  // Moves the closed file from onto to, replacing what is there; the system's reason on failure.
  static Status renameReplacing(const std::string& from, const std::string& to);

  int fd_ = -1;
  std::string path_;  // empty once the file has been moved away
};

}  // namespace kelloma
