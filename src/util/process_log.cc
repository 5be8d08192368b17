#include "util/process_log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "util/local_time.h"

namespace kelloma {

void processLog(std::string_view line) {
  static std::mutex mu;
  std::string text = formatDateTime(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelloma
