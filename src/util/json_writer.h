// A JSON text written straight into a string, for replies too large to build as a document
// first: a listing of a whole library is tens of thousands of records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelloma {

// Appends one JSON value to out as the calls come. The caller nests begin/end calls correctly
// and gives each member of an object its key before its value; commas are the writer's task.
// This is the one place that decides how values are spelled, for replies and files alike:
// strings keep non-ASCII text as UTF-8, bytes that are not UTF-8 become U+FFFD, control
// characters are escaped; a number is written in its shortest form that reads back the same,
// whole numbers without a fraction ("12", not "12.0"), exponents only below 1e-6 and from 1e21
// on ("1e-7", "1e+21"), and numbers that are not finite as null. With indent >= 0 each member
// and element starts a line indented by that many spaces per level, and a key is followed by
// ": "; otherwise nothing is added between tokens.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out, int indent = -1) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(int64_t n);
  void value(uint64_t n);
  void value(double d);
  void value(bool b);
  void null();
  // A list with no elements is written as null, as every list is unless its reply says it is
  // always an array (then the caller writes beginArray/endArray itself).
  void value(const std::vector<std::string>& list);
  void value(const std::vector<double>& list);

  // key(name) then value(v).
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  void beforeValue();
  void endContainer(char close);
  void newLine();
  void appendString(std::string_view s);

  std::string& out_;
  int indent_;
  // One flag per open object or array: whether it holds a value already.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace kelloma
