// The headset's endpoints of the foreground subtitle job.
#pragma once

#include "api/server.h"
#include "http/request.h"

namespace kelloma {

// "/api/subs/generate": POST {"root", "path", "partIndex", "startAtMs", "lang", "translate"}
// starts the job and answers {"job": state}. A body that is no object of that shape gets 400
// "invalid json", a refused start 400 with its text.
void handleSubsGenerate(Server& s, const Request& req, Response& w);

// "/api/subs/job": DELETE cancels the job and answers {"ok": true}; every other method answers
// {"job": state}, not to be cached.
void handleSubsJob(Server& s, const Request& req, Response& w);

}  // namespace kelloma
