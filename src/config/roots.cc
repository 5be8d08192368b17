#include "config/roots.h"

#include <chrono>

#include <fmt/format.h>

#include "config/config_store.h"
#include "platform/file_system.h"
#include "util/mutex.h"
#include "util/paths.h"
#include "util/unicode_text.h"

namespace kelloma {
namespace {

bool idTaken(const std::vector<RootDef>& roots, const std::string& id) {
  for (const auto& r : roots) {
    if (r.ID == id) return true;
  }
  return false;
}

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string rootIDBase(const std::string& label) {
  std::string id;
  for (char c : foldCase(label)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += c;
    } else if (c == ' ' || c == '-' || c == '_') {
      if (!id.empty() && id.back() != '_') id += '_';
    }
  }
  // Only a trailing "_" can remain: a leading one is never appended.
  while (!id.empty() && id.back() == '_') id.pop_back();
  // These names are the headset's own views and must never be a root.
  if (id.empty() || id == "all" || id == "recent" || id == "local") return "folder";
  return id;
}

std::string uniqueRootID(const std::string& base, const std::vector<RootDef>& roots,
                         int64_t nowSeconds) {
  if (!idTaken(roots, base)) return base;
  for (int n = 2; n <= 999; ++n) {
    std::string id = fmt::format("{}_{}", base, n);
    if (!idTaken(roots, id)) return id;
  }
  // Two additions within one second would otherwise get the same time-based id.
  for (int64_t t = nowSeconds;; ++t) {
    std::string id = fmt::format("folder_{}", t);
    if (!idTaken(roots, id)) return id;
  }
}

std::string ConfigStore::makeUniqueRootID(const std::string& label) const {
  std::string base = rootIDBase(label);
  ReaderLock lock(rootsMu_);
  return uniqueRootID(base, roots_, nowSeconds());
}

Result<RootDef> ConfigStore::addRoot(const std::string& label, const std::string& dir) {
  std::string cleaned = cleanPath(trimUnicodeSpace(dir));
  if (cleaned == ".") return Error("目录路径不能为空");
  // The system sees a path only up to a NUL byte: the folder checked here would not be the one
  // stored, and every walk of it would meet its own subfolders again without end.
  if (cleaned.find('\0') != std::string::npos || !isDirectory(cleaned)) {
    return Error("目录不存在或无法访问");
  }
  std::string name(trimUnicodeSpace(label));
  if (name.empty()) {
    name = baseName(cleaned);
    // A drive or file-system root has no last element; it is named by its whole path.
    if (name.empty() || name == "." || name == "\\" || name == "/") name = cleaned;
  }
  RootDef root;
  {
    WriterLock lock(rootsMu_);
    for (const auto& r : roots_) {
      if (equalFold(cleanPath(r.Dir), cleaned)) return Error("该目录已经在媒体库中");
    }
    root = RootDef{uniqueRootID(rootIDBase(name), roots_, nowSeconds()), name, cleaned, 0};
    roots_.push_back(root);
    rootMap_[root.ID] = root;
  }
  save();
  return root;
}

std::optional<RootDef> ConfigStore::removeRoot(const std::string& id) {
  RootDef removed;
  {
    WriterLock lock(rootsMu_);
    auto it = roots_.begin();
    while (it != roots_.end() && it->ID != id) ++it;
    if (it == roots_.end()) return std::nullopt;
    removed = *it;
    roots_.erase(it);
    rootMap_.erase(id);
  }
  save();
  return removed;
}

}  // namespace kelloma
