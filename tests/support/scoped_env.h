// Environment variables a test changes for the length of a scope, in this process: what the
// server's own lookups (home folder, search path) and the programs it starts see.
#pragma once

#include <optional>
#include <string>

namespace kelloma::testing {

// Sets (or, with no value, removes) an environment variable for the life of the object and
// restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets name to value, or removes it when value is empty, in this process's environment.
void setEnvVar(const std::string& name, const std::optional<std::string>& value);

}  // namespace kelloma::testing
