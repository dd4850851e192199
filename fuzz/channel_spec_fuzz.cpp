// DecodeChannelSpec: the payload of a Spawn frame.
#include "fuzz/document_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmar::holder::ChannelSpec;
  // An accepted input is decoded twice, first as expanded text and then from its own encoding, and
  // sameSpec compares the two records.
  velmar::fuzz::fuzzDocument<ChannelSpec>(
      "channel_spec_fuzz", data, size,
      [](std::string_view json, ChannelSpec& out) {
        return velmar::holder::DecodeChannelSpec(json, out);
      },
      velmar::fuzz::sameSpec);
  return 0;
}
