// The reply conventions every handler shares.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "util/json.h"

namespace kelloma {

// Status 200, "application/json", one value and a line feed.
void writeJSON(Response& w, const ordered_json& value);
void writeJSON(Response& w, const json& value);
// The same for a value already encoded (see JSONWriter); the line feed is added here.
void writeJSONText(Response& w, std::string text);
// Status 200, "application/json", a text of unknown length sent while it is written, so that a
// reply of a whole library never lies in memory whole. write appends the next piece of the text
// (any size; a few dozen KiB keeps the pieces' cost small) and returns false after the last one;
// it is given the same string on every call, emptied of what has been sent. The line feed is the
// writer's task here.
void writeJSONStream(Response& w, std::function<bool(std::string& text)> write);
// Plain-text error: status, "text/plain; charset=utf-8", "nosniff", message and a line feed.
void writeError(Response& w, int status, std::string_view message);
// Marks the reply as one that must not be cached.
void setNoStore(Response& w);

}  // namespace kelloma
