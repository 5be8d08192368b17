#include "platform/text_encoding.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace kelloma {

Result<std::string> convertToUtf8(std::string_view bytes, std::string_view charset) {
  iconv_t cd = ::iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    return Error("no converter from " + std::string(charset) + " to UTF-8");
  }
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  size_t inLeft = bytes.size();
  size_t written = 0;
  while (inLeft > 0) {
    char* dst = out.data() + written;
    size_t dstLeft = out.size() - written;
    size_t r = ::iconv(cd, &in, &inLeft, &dst, &dstLeft);
    written = static_cast<size_t>(dst - out.data());
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (errno == EILSEQ) {
      // A sequence the encoding does not define: leave out its first byte and read on.
      ++in;
      --inLeft;
    } else {
      break;  // EINVAL: the text ends inside a sequence, which is left out
    }
  }
  ::iconv_close(cd);
  out.resize(written);
  return out;
}

}  // namespace kelloma
