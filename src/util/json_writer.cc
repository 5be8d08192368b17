#include "util/json_writer.h"

#include <charconv>
#include <cmath>

#include "util/json.h"
#include "util/unicode_text.h"

namespace kelloma {

void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasValue_.empty()) {
    if (hasValue_.back()) out_ += ',';
    hasValue_.back() = true;
  }
}

void JSONWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasValue_.push_back(false);
}

void JSONWriter::endObject() {
  out_ += '}';
  hasValue_.pop_back();
}

void JSONWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
}

void JSONWriter::endArray() {
  out_ += ']';
  hasValue_.pop_back();
}

void JSONWriter::key(std::string_view name) {
  beforeValue();
  appendString(name);
  out_ += ':';
  afterKey_ = true;
}

void JSONWriter::value(std::string_view s) {
  beforeValue();
  appendString(s);
}

void JSONWriter::value(int64_t n) {
  beforeValue();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

void JSONWriter::value(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  // The document encoder's number form ("12.0", "0.1", "1e+300"), rare enough here to borrow.
  out_ += encodeJSON(ordered_json(d));
}

void JSONWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JSONWriter::value(const std::vector<std::string>& list) {
  beginArray();
  for (const auto& s : list) value(std::string_view(s));
  endArray();
}

void JSONWriter::value(const std::vector<double>& list) {
  beginArray();
  for (double d : list) value(d);
  endArray();
}

void JSONWriter::appendString(std::string_view s) {
  if (!isValidUtf8(s)) {
    appendString(toValidUtf8(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0x0f];
    }
  }
  out_.append(s.substr(plain));
  out_ += '"';
}

}  // namespace kelloma
