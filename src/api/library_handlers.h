// The headset's library endpoints. Each only reads the request, calls the library and writes the
// reply; the route table adds client tracking.
#pragma once

#include "api/server.h"
#include "http/request.h"

namespace kelloma {

// "/api/ping": host name and the roots with their video counts.
void handlePing(Server& s, const Request& req, Response& w);
// "/api/list": a folder, a flat folder, or every root ("root" "all").
void handleList(Server& s, const Request& req, Response& w);
// "/api/media": the file's bytes, with ranges.
void handleMedia(Server& s, const Request& req, Response& w);
// "/api/progress" (POST): stores the viewer's position.
void handleProgress(Server& s, const Request& req, Response& w);
// "/api/recent": started, unfinished videos, most recent first.
void handleRecent(Server& s, const Request& req, Response& w);
// "/api/thumb": the video's thumbnail, made on first request.
void handleThumb(Server& s, const Request& req, Response& w);

}  // namespace kelloma
