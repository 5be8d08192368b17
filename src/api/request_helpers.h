// What every handler reads from a request the same way: the method it insists on, the JSON body
// and integer query values. Each answers the same words for the same fault on every route.
#pragma once

#include <optional>
#include <string>

#include "http/request.h"
#include "util/json.h"

namespace kelloma {

// True for a POST; otherwise answers 405 "POST required" and returns false.
bool requirePost(const Request& req, Response& w);

// The body's first JSON value when it is an object. Fails with the parser's message when the
// body holds no JSON value, with "invalid json" when the value is no object.
Result<json> bodyObject(const Request& req);

// The query value name as an int; nothing when it is missing, not wholly an integer or out of
// the int range.
std::optional<int> queryInt(const Request& req, const std::string& name);

}  // namespace kelloma
