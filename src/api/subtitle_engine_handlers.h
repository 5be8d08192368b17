// The dashboard endpoints of the subtitle engines; each answers with the engine status. The
// loopback guard and the refusal of methods a route does not take are the route table's.
#pragma once

#include "api/server.h"
#include "http/request.h"

namespace kelloma {

// "/api/admin/subs/status", any method (the route adds "no-store").
void handleAdminSubsStatus(Server& s, const Request& req, Response& w);
// "/api/admin/subs/config": POST with a subtitle settings object.
void handleAdminSubsConfig(Server& s, const Request& req, Response& w);
// "/api/admin/subs/download": POST {"assetId"}.
void handleAdminSubsDownload(Server& s, const Request& req, Response& w);
// "/api/admin/subs/pregen": POST {"action", "rootId"}; action scan, start, pause, resume or
// cancel (trimmed, any letter case).
void handleAdminSubsPregen(Server& s, const Request& req, Response& w);

}  // namespace kelloma
