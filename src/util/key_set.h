// A set of texts safe to use from several threads.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace kelloma {

class KeySet {
 public:
  // Inserts key; true when this call inserted it, false when it was already present.
  bool insertIfAbsent(const std::string& key) {
    std::lock_guard lock(mu_);
    return keys_.insert(key).second;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    keys_.erase(key);
  }
  bool contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    return keys_.count(key) != 0;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
};

}  // namespace kelloma
