#include "http/reply.h"

namespace kelloma {

void writeJSON(Response& w, const ordered_json& value) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = encodeJSON(value) + "\n";
}

void writeJSON(Response& w, const json& value) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body = encodeJSON(value) + "\n";
}

void writeError(Response& w, int status, std::string_view message) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = std::string(message) + "\n";
  w.stream = nullptr;
}

void setNoStore(Response& w) { w.setHeader("Cache-Control", "no-store"); }

}  // namespace kelloma
