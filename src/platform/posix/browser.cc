#include "platform/browser.h"

#include "platform/process_runner.h"

namespace kelloma {

Status openURLInBrowser(const std::string& url) {
  std::string opener = findExecutable("xdg-open");
  if (opener.empty()) return Error("xdg-open not found");
  auto child = ChildProcess::start({{opener, url}, "", OutputCapture::kDiscard});
  if (!child) return child.error();
  child->detach();
  return Status::Ok();
}

}  // namespace kelloma
