/*
 * Opens a URL by passing it unchanged to openWithShell and returning that status.
 */
#include "platform/browser.h"

#include "platform/windows/shell_open.h"

namespace kelloma {

Status openURLInBrowser(const std::string& url) { return openWithShell(url); }

}  // namespace kelloma
