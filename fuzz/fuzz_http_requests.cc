// libFuzzer entry point; the body lives in fuzz_targets.cc.
#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelloma::fuzz::httpRequests(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
