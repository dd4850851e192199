// DecodeHello: the first frame of every connection, before authentication.
#include "fuzz/document_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmar::holder::Hello;
  velmar::fuzz::fuzzDocument<Hello>(
      "hello_fuzz", data, size,
      [](std::string_view json, Hello& out) { return velmar::holder::DecodeHello(json, out); },
      [](const Hello& a, const Hello& b) { return a.Secret == b.Secret; });
  return 0;
}
