// Thumbnails: one JPEG per video version, 480 wide, showing one eye of a stereo video, made once
// with ffmpeg and kept in the thumbnail directory.
#pragma once

#include <stop_token>
#include <string>

#include "app/server.h"
#include "library/library_dir.h"
#include "util/result.h"

namespace kelloma {

// SHA-1 of "key|size|modUnix" in lower-case hex, then ".jpg".
std::string thumbFileName(const std::string& key, int64_t size, int64_t modUnix);
// The ffmpeg filter for a projection: the left half of "_sbs", the top half of "_ou", scaled.
std::string thumbFilterFor(const std::string& projection);
// Seek seconds: 12 % of a probed duration above 20 s, else 15.
int64_t thumbSeekSeconds(bool probed, double durationSec);

// The thumbnail's path, making it first when it does not exist: at most three makings at once,
// one per thumbnail, whose result every request for that thumbnail gets. Errors are exactly
// "ffmpeg unavailable" and "thumb failed". stop (the request's client went away) ends this
// request's wait, and a making that no other request wants any more.
Result<std::string> ensureThumbnail(Server& s, const std::string& key, const std::string& videoPath,
                                    const FileInfo& info, std::stop_token stop = {});

}  // namespace kelloma
