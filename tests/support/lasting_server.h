// A Server record that lives until the test process ends, for code that starts background tasks
// holding a reference to it (such as the metadata pre-warm): those tasks may outlive the test.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/server.h"

namespace kelloma::testing {

inline Server& lastingServer() {
  static std::mutex mu;
  static auto* held = new std::vector<std::unique_ptr<Server>>;  // never destroyed
  std::lock_guard lock(mu);
  held->push_back(std::make_unique<Server>());
  return *held->back();
}

}  // namespace kelloma::testing
