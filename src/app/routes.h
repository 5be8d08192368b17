// The route table of the HTTP API and the wrappers that apply its per-route rules.
#pragma once

#include <string>

#include "app/server.h"
#include "http/router.h"

namespace kelloma {

// The router of every endpoint, built once at start.
Router routes(Server& s);

// Answers 403 "localhost only" unless the caller is on the loopback address and its Host and
// Origin headers, when present, name this server on loopback.
Handler adminOnly(Handler h);
// Notes the headset's visit under label before the handler runs.
Handler tracked(Server& s, std::string label, Handler h);
// Adds "Cache-Control: no-store" to the reply.
Handler noStore(Handler h);

}  // namespace kelloma
