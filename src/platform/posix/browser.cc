/*
 * Hands a URL unchanged to the desktop opener and returns its status.
 */
#include "platform/browser.h"

#include "platform/posix/xdg.h"

namespace kelloma {

Status openURLInBrowser(const std::string& url) { return openWithDesktopOpener(url); }

}  // namespace kelloma
