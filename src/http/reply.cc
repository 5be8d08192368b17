#include "http/reply.h"

namespace kelloma {

void writeJSON(Response& w, const ordered_json& value) { writeJSONText(w, encodeJSON(value)); }

void writeJSON(Response& w, const json& value) { writeJSONText(w, encodeJSON(value)); }

void writeJSONText(Response& w, std::string text) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  text += '\n';
  w.body = std::move(text);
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
