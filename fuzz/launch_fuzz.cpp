// DecodeLaunch: the launch document on the holder's standard input.
#include "fuzz/document_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmar::holder::Launch;
  velmar::fuzz::fuzzDocument<Launch>(
      "launch_fuzz", data, size,
      [](std::string_view json, Launch& out) { return velmar::holder::DecodeLaunch(json, out); },
      [](const Launch& a, const Launch& b) {
        // Channel presence is compared here first, so that the return below can dereference both
        // optionals.
        if (a.Secret != b.Secret || a.Socket != b.Socket || a.EndedMarker != b.EndedMarker ||
            a.MaxOrphanSeconds != b.MaxOrphanSeconds ||
            a.Channel.has_value() != b.Channel.has_value()) {
          return false;
        }
        // Both sides agree on presence by now, so testing a.Channel covers b.Channel too; two
        // launches without a channel count as equal.
        return !a.Channel || velmar::fuzz::sameSpec(*a.Channel, *b.Channel);
      });
  return 0;
}
