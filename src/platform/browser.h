// Opening a web address in the user's default browser.
#pragma once

#include <string>

#include "util/result.h"

namespace kelloma {

// Starts the desktop's opener for url and does not wait for the browser. Fails when no opener
// can be started.
Status openURLInBrowser(const std::string& url);

}  // namespace kelloma
