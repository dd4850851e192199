// ReadFrame over arbitrary byte streams, delivered in arbitrary chunk sizes,
// directly or through the connection's buffered reader. Every frame read must
// be the one a plain reference parse of the same bytes finds, every error must
// be the one the reference expects at that point, and an unbuffered reader must
// never be read past the frame it returned (nor past the header of a frame
// that is too large).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/holder/protocol.h"

namespace {

using velmar::base::Error;
using velmar::base::ErrorKind;
using velmar::base::Result;
using velmar::holder::Frame;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame_fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

const char kStreamError[] = "read unix socket: connection reset by peer";

// Hands out the stream in chunks whose sizes come from a seeded generator;
// at the end it reports either the end of the stream or a read error.
class ChunkedReader final : public velmar::base::ByteReader {
 public:
  ChunkedReader(std::string_view data, std::uint32_t seed, unsigned maxChunkLog2, bool endsInError)
      : data_(data),
        state_(seed | 1),
        maxChunk_(std::size_t{1} << maxChunkLog2),
        endsInError_(endsInError) {}

  Result<std::size_t> read(char* dst, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (pos_ == data_.size()) {
      if (endsInError_) return Error(kStreamError);
      return std::size_t{0};
    }
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    std::size_t chunk = 1 + state_ % maxChunk_;
    chunk = std::min({chunk, n, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, chunk);
    pos_ += chunk;
    return chunk;
  }

  std::size_t position() const { return pos_; }

 private:
  std::string_view data_;
  std::uint32_t state_;
  std::size_t maxChunk_;
  bool endsInError_;
  std::size_t pos_ = 0;
};

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two control bytes: the chunking seed and the mode.
  if (size < 2) return 0;
  const std::uint8_t seed = data[0];
  const std::uint8_t mode = data[1];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());

  const bool endsInError = (mode & 1) != 0;
  const bool buffered = (mode & 2) != 0;
  const unsigned maxChunkLog2 = (mode >> 2) & 15;  // chunks of 1 up to 32768 bytes
  ChunkedReader raw(stream, seed * 2654435761u, maxChunkLog2, endsInError);
  // A small buffer too, so that frames straddle refills.
  const std::size_t bufferSize = (mode & 64) ? 65536 : 1 + seed % 29;
  velmar::holder::BufferedReader bufferedReader(raw, bufferSize);
  velmar::base::ByteReader& reader =
      buffered ? static_cast<velmar::base::ByteReader&>(bufferedReader) : raw;

  std::size_t pos = 0;  // reference parse position
  for (;;) {
    Result<Frame> got = velmar::holder::ReadFrame(reader);
    const std::size_t left = stream.size() - pos;

    // What the reference parse expects here.
    if (left == 0) {
      check(!got.ok(), "a frame read at the end of the stream");
      if (endsInError) {
        check(got.error().text() == kStreamError, "stream error at a boundary not passed through");
      } else {
        check(got.error().is(ErrorKind::endOfStream), "clean end not reported as end of stream");
      }
      return 0;
    }
    if (left < velmar::holder::frameHeaderSize) {
      check(!got.ok(), "a frame read from a partial header");
      if (endsInError) {
        check(got.error().text() == kStreamError, "stream error in a header not passed through");
      } else {
        check(got.error().is(ErrorKind::unexpectedEnd), "partial header not an unexpected end");
        check(!got.error().is(ErrorKind::endOfStream), "partial header reported as a clean end");
      }
      return 0;
    }
    const std::uint32_t length = be32(bytes + pos + 5);
    if (length > velmar::holder::maxFramePayload) {
      check(!got.ok(), "an oversized frame was accepted");
      check(got.error().text() == "holder frame too large", "wrong error for an oversized frame");
      if (!buffered) check(raw.position() == pos + 9, "payload of an oversized frame was read");
      return 0;
    }
    if (left - 9 < length) {
      check(!got.ok(), "a frame read from a partial payload");
      if (endsInError) {
        check(got.error().text() == kStreamError, "stream error in a payload not passed through");
      } else {
        check(got.error().is(ErrorKind::unexpectedEnd), "partial payload not an unexpected end");
        check(!got.error().is(ErrorKind::endOfStream), "partial payload reported as a clean end");
      }
      return 0;
    }

    check(got.ok(), "a complete frame was refused");
    const Frame& frame = got.value();
    check(frame.Type == bytes[pos], "frame type differs");
    check(frame.Channel == be32(bytes + pos + 1), "frame channel differs");
    check(frame.Payload == stream.substr(pos + 9, length), "frame payload differs");
    pos += 9 + length;
    if (!buffered) check(raw.position() == pos, "read beyond the end of a frame");
  }
}
