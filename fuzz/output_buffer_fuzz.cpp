// The bounded output buffer of a terminal channel under random appends
// (including single appends beyond the bound), reads into reserved space
// with takes and the end meanwhile, takes of any size, the client
// learning of a gap, and the end of the stream. After every step:
// produced == consumed + size, size <= 8 MiB and equals what the chunks
// hold, the counters follow a plain model of the bound, the gap flag is set
// exactly when bytes were dropped since the client last learned of it, and
// every byte taken is the byte produced at that stream position, in order.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "internal/holder/output_buffer.h"

namespace {

using velmar::holder::Bytes;
using velmar::holder::maxBufferedOutput;
using velmar::holder::OutputBuffer;

[[noreturn]] void fail(const char* what, std::uint64_t step) {
  std::fprintf(stderr, "output_buffer_fuzz: step %llu: %s\n", static_cast<unsigned long long>(step),
               what);
  std::abort();
}

// The stream's content: the byte at position p is pattern()[p % kPeriod]. The
// period is a prime above twice the bound, so no misplaced byte of a buffer
// or a take can match by accident of the pattern repeating.
constexpr std::uint64_t kPeriod = 16777259;

const char* pattern() {
  static const std::string bytes = [] {
    std::string b(2 * kPeriod, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t i = 0; i < kPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b[i] = b[i + kPeriod] = static_cast<char>(x >> 56);
    }
    return b;
  }();
  return bytes.data();
}

std::string_view streamAt(std::uint64_t position, std::size_t n) {
  return std::string_view(pattern() + position % kPeriod, n);
}

struct Model {
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  bool gap = false;
  bool done = false;
};

void checkInvariants(const OutputBuffer& buf, const Model& m, std::uint64_t step) {
  if (buf.size() > maxBufferedOutput) fail("size above 8 MiB", step);
  if (buf.produced() != buf.consumed() + buf.size()) fail("produced != consumed + size", step);
  if (!buf.consistent()) fail("chunks disagree with the counters", step);
  if (buf.produced() != m.produced) fail("produced differs from the model", step);
  if (buf.consumed() != m.consumed) fail("consumed differs from the model", step);
  if (buf.gap() != m.gap) fail(m.gap ? "a drop did not set gap" : "gap set without a drop", step);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  OutputBuffer buf;
  Model m;
  int bigAppends = 0;

  for (std::uint64_t step = 0; step < 200 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange<int>(0, 8)) {
      case 0:
      case 1:
      case 2: {  // append, as the drain does (at most 32768 bytes a read), or far more
        std::size_t n;
        const int kind = in.ConsumeIntegralInRange<int>(0, 15);
        if (kind == 0 && bigAppends < 2) {
          ++bigAppends;
          n = in.ConsumeIntegralInRange<std::size_t>(maxBufferedOutput - 2, 10u << 20);
        } else if (kind == 1) {
          n = in.ConsumeIntegralInRange<std::size_t>(200000, 2u << 20);
        } else {
          n = in.ConsumeIntegralInRange<std::size_t>(0, 32768);
        }
        if (buf.append(streamAt(m.produced, n)) == m.done) fail("append result wrong", step);
        if (!m.done) {
          const std::uint64_t before = m.produced - m.consumed;
          m.produced += n;
          const std::uint64_t after = before + n;
          if (after > static_cast<std::uint64_t>(maxBufferedOutput)) {
            m.consumed += after - maxBufferedOutput;
            m.gap = true;
          }
        }
        break;
      }
      case 3:
      case 4:
      case 5: {  // take, as collect does (262144) or any other limit
        const std::size_t limit = in.ConsumeBool()
                                      ? velmar::holder::outputChunkSize
                                      : in.ConsumeIntegralInRange<std::size_t>(0, 600000);
        Bytes out = "x";  // takes append: what is there stays in front
        const std::uint64_t from = buf.consumed();
        const std::size_t expected = std::min(limit, buf.size());
        const std::size_t taken = buf.take(limit, out);
        if (taken != expected) fail("take returned the wrong count", step);
        if (out.size() != taken + 1 || out[0] != 'x') fail("take did not append its bytes", step);
        if (std::string_view(out).substr(1) != streamAt(from, taken)) {
          fail("taken bytes out of order", step);
        }
        m.consumed += taken;
        break;
      }
      case 6: {  // the client learns of the loss (Gap frame or Welcome), or a failed write loses
                 // output
        if (in.ConsumeBool()) {
          if (buf.takeGap() != m.gap) fail("gap flag differs before it is reported", step);
          m.gap = false;
        } else {
          buf.markLost();
          m.gap = true;
        }
        break;
      }
      case 8: {  // the drain reads into reserved space; the writer takes and the channel may end
                 // meanwhile
        const std::span<char> space = buf.reserve();
        if (space.empty() != m.done) fail("reserve result wrong", step);
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, space.size());
        const std::string_view read = streamAt(m.produced, n);
        std::copy(read.begin(), read.end(), space.begin());
        if (in.ConsumeBool()) {
          Bytes out;
          const std::uint64_t from = buf.consumed();
          const std::size_t taken = buf.take(in.ConsumeIntegralInRange<std::size_t>(0, 40000), out);
          if (out != streamAt(from, taken)) fail("bytes taken while reserved out of order", step);
          m.consumed += taken;
        }
        if (in.ConsumeBool()) {
          buf.finish();
          m.done = true;
        }
        if (space.empty()) break;
        if (buf.commit(n) == m.done) fail("commit result wrong", step);
        if (!m.done) {
          m.produced += n;
          if (m.produced - m.consumed > maxBufferedOutput) {
            m.consumed = m.produced - maxBufferedOutput;
            m.gap = true;
          }
        }
        break;
      }
      case 7: {  // the channel ends: later appends are ignored
        buf.finish();
        m.done = true;
        break;
      }
    }
    checkInvariants(buf, m, step);
  }
  return 0;
}
