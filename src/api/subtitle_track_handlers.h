// The headset's subtitle track endpoints and the dashboard's export. Each reads the query, calls
// the track functions and writes the reply; the route table adds client tracking, "no-store" and
// the loopback guard. "root" and "path" name the video (one part of a multi-part video); a path
// naming the root itself is refused, so that files beside the root's folder stay out of reach.
#pragma once

#include "api/server.h"
#include "http/request.h"

namespace kelloma {

// "/api/subs": {"tracks": the video's tracks or null, "job": the foreground job's state,
// "aiReady": whether generation can be offered}. "part" is echoed in every track (0 when missing
// or not an integer). A path that does not resolve answers 400 with its error.
void handleSubsList(Server& s, const Request& req, Response& w);

// "/api/subs/cues": {"track", "rev", "complete", "cues"} for the "track" identifier; "cues" is
// null when an external file yields no cue. 400 for a path that does not resolve, 404 with the
// loader's message when the track cannot be loaded.
void handleSubsCues(Server& s, const Request& req, Response& w);

// "/api/admin/subs/export": the track as an SRT download named after the video. Errors as for
// "/api/subs/cues".
void handleAdminSubsExport(Server& s, const Request& req, Response& w);

}  // namespace kelloma
