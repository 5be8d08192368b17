#include "util/process_log.h"

#include <cstdio>
#include <string>

#include "util/local_time.h"
#include "util/mutex.h"

namespace kelloma {

void processLog(std::string_view line) {
  static Mutex mu;  // one line at a time on the stream
  std::string text = formatDateTime(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  MutexLock lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelloma
