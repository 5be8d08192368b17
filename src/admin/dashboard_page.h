// The dashboard page, compiled in from src/admin/dashboard.html with src/admin/dashboard.js
// inlined at build time.
#pragma once

#include <string_view>

namespace kelloma {

extern const std::string_view kDashboardPage;

}  // namespace kelloma
