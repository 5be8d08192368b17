#include "support/scoped_env.h"

#include <cstdlib>

namespace kelloma::testing {

void setEnvVar(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // The C runtime's copy and the process's own block both change, so that getenv here and the
  // environment of a child started with CreateProcess agree. Windows has no empty variables.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
  if (const char* old = std::getenv(name.c_str())) old_ = old;
  setEnvVar(name, value);
}

ScopedEnv::~ScopedEnv() { setEnvVar(name_, old_); }

}  // namespace kelloma::testing
