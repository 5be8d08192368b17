// A fresh directory under the system's temporary folder, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace kelloma::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes content to path()/rel, creating its folders; returns the full path.
  std::string write(const std::string& rel, const std::string& content) const;
  // Creates the folder path()/rel with its parents; returns the full path.
  std::string mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

}  // namespace kelloma::testing
