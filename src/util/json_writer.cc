#include "util/json_writer.h"

#include <charconv>
#include <cmath>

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
    newLine();
  }
}

void JSONWriter::newLine() {
  if (indent_ < 0) return;
  out_ += '\n';
  out_.append(static_cast<size_t>(indent_) * hasValue_.size(), ' ');
}

void JSONWriter::endContainer(char close) {
  bool filled = hasValue_.back();
  hasValue_.pop_back();
  if (filled) newLine();
  out_ += close;
}

void JSONWriter::beginObject() {
  beforeValue();
  out_ += '{';
  hasValue_.push_back(false);
}

void JSONWriter::endObject() { endContainer('}'); }

void JSONWriter::beginArray() {
  beforeValue();
  out_ += '[';
  hasValue_.push_back(false);
}

void JSONWriter::endArray() { endContainer(']'); }

void JSONWriter::key(std::string_view name) {
  beforeValue();
  appendString(name);
  out_ += indent_ < 0 ? ":" : ": ";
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

void JSONWriter::value(uint64_t n) {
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
  // The shortest digits that read back as d, in plain notation where that stays short, so a
  // whole duration reads "12" to a client that takes it as an integer or as a fraction alike.
  double magnitude = std::fabs(d);
  bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, d,
                           scientific ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  size_t n = static_cast<size_t>(end - buf);
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];  // "e-07" → "e-7"
    --n;
  }
  out_.append(buf, n);
}

void JSONWriter::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JSONWriter::null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::value(const std::vector<std::string>& list) {
  if (list.empty()) return null();
  beginArray();
  for (const auto& s : list) value(std::string_view(s));
  endArray();
}

void JSONWriter::value(const std::vector<double>& list) {
  if (list.empty()) return null();
  beginArray();
  for (double d : list) value(d);
  endArray();
}

void JSONWriter::appendString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  // One pass checks the text as UTF-8 and finds what needs escaping; a listing writes hundreds of
  // thousands of names, nearly all plain ASCII.
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      Utf8Char u = decodeUtf8At(s, i);
      if (u.Valid) {
        i += u.Width;
        continue;
      }
      // Bytes that are no UTF-8 (a file name from an old disk) become U+FFFD.
      out_.append(s.substr(plain, i - plain));
      appendUtf8(out_, u.CodePoint);
      i += u.Width;
      plain = i;
      continue;
    }
    out_.append(s.substr(plain, i - plain));
    plain = ++i;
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
