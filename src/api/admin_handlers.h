// The dashboard's endpoints, the page itself and the headset's list of network sources. The
// loopback guard (adminOnly) and the refusal of methods a route does not take are the route
// table's, not these handlers'.
#pragma once

#include "admin/admin_status.h"
#include "api/server.h"
#include "http/request.h"

namespace kelloma {

// What the status record of this server is made of.
AdminStatusSources adminStatusSources(Server& s);

// "/": the page for the exact path, 404 "404 page not found" for every other path.
void handleDashboard(Server& s, const Request& req, Response& w);
// "/api/network-sources": every source with its credentials, for the headset.
void handleNetworkSources(Server& s, const Request& req, Response& w);

// "/api/admin/status": the status record.
void handleAdminStatus(Server& s, const Request& req, Response& w);
// "/api/admin/roots": POST {"label","dir"} adds, DELETE ?id= removes; replies the status.
void handleAdminRoots(Server& s, const Request& req, Response& w);
// "/api/admin/network-sources": POST a source adds, DELETE ?id= removes; replies the status.
void handleAdminNetworkSources(Server& s, const Request& req, Response& w);
// "/api/admin/settings": POST {"hostName","autostart"}, each acted on when present.
void handleAdminSettings(Server& s, const Request& req, Response& w);
// "/api/admin/browse": POST; shows the folder picker and replies {"path"} (empty: cancelled).
void handleAdminBrowse(Server& s, const Request& req, Response& w);
// "/api/admin/open-folder": POST {"id"}; opens the root's folder in the file manager.
void handleAdminOpenFolder(Server& s, const Request& req, Response& w);
// "/api/admin/rescan": POST; starts a metadata pre-warm and replies the status at once.
void handleAdminRescan(Server& s, const Request& req, Response& w);

}  // namespace kelloma
