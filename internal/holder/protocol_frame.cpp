// Frames: reading one from a stream, writing headers and whole frames.
#include "internal/holder/protocol_frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velmar::holder {
namespace {

// Moves frames between byte streams and memory. ReadFrame collects the header and then the payload
// through readFull, which hides short reads; a BufferedReader can stand in as its stream and keeps
// leftover bytes between calls. In the other direction appendFrame lays out a header with
// putHeader and adds the payload. Numbers are split and joined by shifts, so the host's byte order
// does not matter.
void storeBigEndian32(std::uint8_t* dest, std::uint32_t v) {
  dest[0] = static_cast<std::uint8_t>(v >> 24);
  dest[1] = static_cast<std::uint8_t>(v >> 16);
  dest[2] = static_cast<std::uint8_t>(v >> 8);
  dest[3] = static_cast<std::uint8_t>(v);
}

// Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258.
std::uint32_t loadBigEndian32(const std::uint8_t* src) {
  return (std::uint32_t{src[0]} << 24) | (std::uint32_t{src[1]} << 16) |
         (std::uint32_t{src[2]} << 8) | std::uint32_t{src[3]};
}

// Reads until `n` bytes arrived or the stream ended; returns how many arrived.
base::Result<std::size_t> readFull(ByteReader& stream, char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    base::Result<std::size_t> r = stream.read(dst + got, n - got);
    if (!r.ok()) return r.error();
    // Zero bytes means the stream ended; without the break the loop would never finish.
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

base::Error unexpectedEnd() {
  return base::Error("unexpected end of stream inside a frame", base::ErrorKind::unexpectedEnd);
}

}  // namespace

// The source is held by reference and must outlive the reader.
BufferedReader::BufferedReader(ByteReader& source, std::size_t size)
    : source_(source), buf_(size) {}

base::Result<std::size_t> BufferedReader::read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (begin_ == end_) {
    // A read at least as large as the buffer gains nothing from copying.
    if (n >= buf_.size()) return source_.read(dst, n);
    // Asks for a full buffer, whatever `n` is. Later reads must therefore go through this object
    // too, or they would miss the bytes held here.
    base::Result<std::size_t> r = source_.read(buf_.data(), buf_.size());
    // begin_ and end_ stay equal, so the next call asks the source again.
    if (!r.ok() || *r == 0) return r;
    begin_ = 0;
    end_ = *r;
  }
  // May deliver less than asked: with 5 bytes left, a request for 9 gets 5.
  const std::size_t take = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

base::Result<Frame> ReadFrame(ByteReader& stream, std::uint32_t maxPayload) {
  std::array<std::uint8_t, frameHeaderSize> header{};
  base::Result<std::size_t> got =
      readFull(stream, reinterpret_cast<char*>(header.data()), header.size());
  if (!got.ok()) return got.error();
  if (*got == 0) return base::Error("end of stream", base::ErrorKind::endOfStream);
  if (*got < header.size()) return unexpectedEnd();

  const std::uint32_t length = loadBigEndian32(&header[5]);
  // Checked before the resize below, so the length field alone cannot cause a larger allocation. A
  // length equal to the limit passes.
  if (length > maxPayload) return base::Error("holder frame too large");

  Frame frame;
  frame.Type = header[0];
  frame.Channel = loadBigEndian32(&header[1]);
  if (length == 0) return frame;
  frame.Payload.resize(length);
  got = readFull(stream, frame.Payload.data(), length);
  if (!got.ok()) return got.error();
  if (*got < length) return unexpectedEnd();
  return frame;
}

// `dest` needs room for 9 bytes: type at 0, channel at 1 to 4, length at 5 to 8.
void putHeader(std::uint8_t* dest, std::uint8_t type, std::uint32_t channel, std::uint32_t length) {
  dest[0] = type;
  storeBigEndian32(dest + 1, channel);
  storeBigEndian32(dest + 5, length);
}

// Existing content stays in front: "hi" added to an empty buffer makes 9 + 2 = 11 bytes. `payload`
// must not point into `out`, whose storage may move.
void appendFrame(Bytes& out, std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  const std::size_t at = out.size();
  // One growth for header and payload; only the header is written twice.
  out.reserve(at + frameHeaderSize + payload.size());
  out.resize(at + frameHeaderSize);
  putHeader(reinterpret_cast<std::uint8_t*>(out.data() + at), type, channel,
            static_cast<std::uint32_t>(payload.size()));
  out.append(payload);
}

void appendFrame(Bytes& out, const Frame& frame) {
  appendFrame(out, frame.Type, frame.Channel, frame.Payload);
}

}  // namespace velmar::holder
