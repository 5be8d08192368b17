/*
 * Formats time points as local text through one strftime helper, and converts them to whole Unix
 * seconds.
 */
#include "util/local_time.h"

#include <ctime>

#include <fmt/chrono.h>

namespace kelloma {
namespace {

std::string formatLocal(std::chrono::system_clock::time_point t, const char* pattern) {
  std::tm tm = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  char buf[32];
  // strftime returns 0 when the text does not fit, giving an empty string, so a longer pattern
  // needs a larger buf.
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string formatClock(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%H:%M:%S");
}

std::string formatDateTime(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%Y/%m/%d %H:%M:%S");
}

long long unixSeconds(std::chrono::system_clock::time_point t) {
  // Half a second before the epoch gives -1; a truncating cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace kelloma
