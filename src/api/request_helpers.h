// What every handler reads from a request the same way: the JSON body, integer query values and
// the video or folder that a root id and a path name. Each answers the same words for the same
// fault on every route; the methods a route takes are the route table's concern.
#pragma once

#include <optional>
#include <string>

#include "http/request.h"
#include "library/library_paths.h"
#include "util/json.h"

namespace kelloma {

// The body's first JSON value when it is an object. Fails with the parser's message when the
// body holds no JSON value, with "invalid json" when the value is no object.
Result<json> bodyObject(const Request& req);

// The query value name as an int; nothing when it is missing, not wholly an integer or out of
// the int range.
std::optional<int> queryInt(const Request& req, const std::string& name);

// The place that root and path name inside one of the configured roots (resolvePath); when they
// name none, answers 400 with resolvePath's message and returns nothing.
std::optional<ResolvedPath> resolveOrRefuse(const ConfigStore& config, const std::string& root,
                                            std::string_view path, Response& w);

}  // namespace kelloma
