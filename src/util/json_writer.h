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
// Output matches encodeJSON's compact form: strings keep non-ASCII text as UTF-8, bytes that are
// not UTF-8 become U+FFFD, control characters are escaped, numbers that are not finite are null.
class JSONWriter {
 public:
  explicit JSONWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(int64_t n);
  void value(double d);
  void value(bool b);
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
  void appendString(std::string_view s);

  std::string& out_;
  // One flag per open object or array: whether it holds a value already.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

}  // namespace kelloma
