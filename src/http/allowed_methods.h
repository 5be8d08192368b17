// The methods a route takes. A request with any other method is refused here, in one wording for
// every route, with the "Allow" header that tells the client what the route would take.
#pragma once

#include <string_view>
#include <vector>

#include "http/request.h"

namespace kelloma {

// The methods a route may restrict itself to; a route that takes every method declares none.
enum class Method { Post, Delete };

// The name a request line gives m ("POST").
std::string_view methodName(Method m);

// Runs h for a request whose method is one of methods (at least one; names compared exactly, as
// HTTP methods are case-sensitive). Any other request gets 405 with an "Allow" header naming
// methods in the order given, and the text "<name> required" when the route takes one method,
// "method not allowed" when it takes several. The route's guards belong outside this wrapper: a
// caller they turn away learns nothing about the methods.
Handler allowing(std::vector<Method> methods, Handler h);

}  // namespace kelloma
