/*
 * Fills in a Response in the shapes handlers share. A JSON value is encoded and passed on as text,
 * a long text is handed over as a producer that pulls pieces on demand, and an error replaces
 * whatever body was set.
 */
#include "http/reply.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace kelloma {

void writeJSON(Response& w, const ordered_json& value) { writeJSONText(w, encodeJSON(value)); }

void writeJSON(Response& w, const json& value) { writeJSONText(w, encodeJSON(value)); }

void writeJSONText(Response& w, std::string text) {
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  text += '\n';
  w.body = std::move(text);
}

void writeJSONStream(Response& w, std::function<bool(std::string& text)> write) {
  struct Text {
    std::function<bool(std::string&)> write;
    std::string pending;
    size_t sent = 0;
    bool done = false;
  };
  // Held by shared_ptr so that copies of the std::function go on from one common position.
  auto text = std::make_shared<Text>(Text{std::move(write), {}, 0, false});
  w.status = 200;
  w.setHeader("Content-Type", "application/json");
  w.body.clear();
  w.streamLength = kLengthUnknown;
  w.stream = [text](char* buf, size_t cap) -> size_t {
    // Loops because write may append nothing and still have more to come; returning 0 then would
    // end the body.
    while (text->sent == text->pending.size() && !text->done) {
      text->pending.clear();
      text->sent = 0;
      text->done = !text->write(text->pending);
    }
    size_t n = std::min(cap, text->pending.size() - text->sent);
    std::memcpy(buf, text->pending.data() + text->sent, n);
    text->sent += n;
    return n;
  };
}

void writeError(Response& w, int status, std::string_view message) {
  w.status = status;
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.body = std::string(message) + "\n";
  // A stream set earlier would otherwise be sent instead of the message.
  w.stream = nullptr;
}

void setNoStore(Response& w) { w.setHeader("Cache-Control", "no-store"); }

}  // namespace kelloma
