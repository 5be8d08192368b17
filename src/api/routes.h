// The route table of the HTTP API and the wrappers that apply its per-route rules. A route's
// wrappers run outside in: the host check and the loopback guard, then the headers and activity
// notes every reply carries, then the method check (allowing), then the handler.
#pragma once

#include <string>

#include "api/server.h"
#include "http/host_rule.h"
#include "http/router.h"

namespace kelloma {

// The router of every endpoint, built once at start.
Router routes(Server& s);

// This machine's name and local DNS domains, as the system reports them now.
HostIdentity thisHost();
// Answers 403 "localhost only" when the request carries a Host header that names no host this
// server answers to (isAcceptedHost).
Handler hostChecked(const HostIdentity& self, Handler h);
// Answers 403 "localhost only" unless the caller is on the loopback address and its Host and
// Origin headers, when present, name this server on loopback (isLoopbackBrowserRequest).
Handler adminOnly(const HostIdentity& self, Handler h);
// Marks every reply as data to the browser, never a page: no type sniffing, and a sandbox in
// which nothing it holds runs as this server's origin.
Handler inert(Handler h);
// Notes the headset's visit under label before the handler runs; callers on the loopback address
// are not counted.
Handler tracked(ClientTracker& clients, std::string label, Handler h);
// Adds "Cache-Control: no-store" to the reply.
Handler noStore(Handler h);

}  // namespace kelloma
