// What only Linux lets a test make or see: named pipes, the kernel reaping children behind the
// runner's back, descriptors leaked without close-on-exec, the open files and connections of
// another process read from /proc, and a small tmpfs to run out of space on. On Windows each of
// these throws a clear error (a tmpfs reports one), so the tests that need them, listed in
// tests/wine/linux-only.txt, still build there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelloma::testing {

// Whether a folder whose permission bits allow nothing is closed to this process: not for the
// superuser, and not on Windows, which has no permission bits.
bool permissionBitsStopThisUser();

// The permission bits (07777) of the file or folder at path, links followed; nothing on Windows,
// which keeps access rights in ACLs instead. Throws when path cannot be looked up.
std::optional<unsigned> permissionBits(const std::string& path);

// Makes a named pipe (FIFO) at path; throws when it cannot.
void makeFifo(const std::string& path);

// Lets the kernel reap every child of this process while the object lives (SIGCHLD ignored),
// so that a waiting runner finds no exit status.
class IgnoredChildExits {
 public:
  IgnoredChildExits();
  ~IgnoredChildExits();
  IgnoredChildExits(const IgnoredChildExits&) = delete;
  IgnoredChildExits& operator=(const IgnoredChildExits&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// A pipe opened without close-on-exec, as a careless library would, closed when the object goes.
class LeakyPipe {
 public:
  LeakyPipe();
  ~LeakyPipe();
  LeakyPipe(const LeakyPipe&) = delete;
  LeakyPipe& operator=(const LeakyPipe&) = delete;

 private:
  int fds_[2] = {-1, -1};
};

// "NUMBER=TARGET" for each descriptor above the standard streams that process pid holds
// without close-on-exec: what a program it starts would inherit.
std::vector<std::string> inheritableDescriptors(int pid);
// How many descriptors of process pid lead to a file whose path contains needle ("socket:"
// counts sockets).
int openFilesNamed(int pid, const std::string& needle);
// Connections on the server's side of port that the server has not closed yet (established, or
// ended by the client and waiting for the server to close).
int serverHeldConnections(int port);
// The resident size of process pid in bytes: now, and the highest it has been since it started.
int64_t residentBytes(int pid);
int64_t peakResidentBytes(int pid);

// A tmpfs of the given size mounted on an existing empty folder while the object lives.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Empty when mounted, else why not.
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// Fills the file system holding dir with one file named name until a write fails for lack of
// space, then frees leaveBytes of it again (rounded by the file system to whole blocks); returns
// the path of that file. Removing it frees the space again.
std::string fillDisk(const std::string& dir, const std::string& name = "filler.bin",
                     int64_t leaveBytes = 0);

}  // namespace kelloma::testing
