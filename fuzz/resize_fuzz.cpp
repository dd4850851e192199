// DecodeResize: the payload of a Resize frame.
#include "fuzz/document_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmar::holder::Resize;
  // Accepted sizes must keep Cols and Rows through encoding and a second decoding; for refused
  // input only the error text is checked.
  velmar::fuzz::fuzzDocument<Resize>(
      "resize_fuzz", data, size,
      [](std::string_view json, Resize& out) { return velmar::holder::DecodeResize(json, out); },
      [](const Resize& a, const Resize& b) { return a.Cols == b.Cols && a.Rows == b.Rows; });
  return 0;
}
