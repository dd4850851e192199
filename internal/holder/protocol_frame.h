// Frames: the unit of everything that passes over the holder's socket.
//
// A frame is a 9-byte header (type u8, channel u32 big-endian, payload length
// u32 big-endian) followed by the payload. Include "protocol.h" for the whole
// protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace velmar::holder {

// Owned byte buffer. Frame payloads, terminal output and input, secrets.
using Bytes = std::string;

// Frame types; see docs/protocol.md for direction and meaning.
inline constexpr std::uint8_t FrameHello = 1;
inline constexpr std::uint8_t FrameWelcome = 2;
inline constexpr std::uint8_t FrameInput = 3;
inline constexpr std::uint8_t FrameOutput = 4;
inline constexpr std::uint8_t FrameResize = 5;
inline constexpr std::uint8_t FrameKill = 6;
inline constexpr std::uint8_t FrameExit = 7;
inline constexpr std::uint8_t FrameExitAck = 8;
inline constexpr std::uint8_t FrameSpawn = 9;
inline constexpr std::uint8_t FrameSpawned = 10;
inline constexpr std::uint8_t FrameDetach = 11;
inline constexpr std::uint8_t FrameDetached = 12;
inline constexpr std::uint8_t FrameGap = 13;
inline constexpr std::uint8_t FrameCaughtUp = 14;

inline constexpr std::size_t frameHeaderSize = 9;
// Largest payload a reader accepts; one byte more is refused before allocating.
inline constexpr std::uint32_t maxFramePayload = 16777216;

struct Frame {
  std::uint8_t Type = 0;
  std::uint32_t Channel = 0;
  Bytes Payload;  // empty for a frame of length 0

  bool operator==(const Frame&) const = default;
};

using base::ByteReader;

// Reads through a fixed-size buffer, so that small frames cost no system call each.
class BufferedReader final : public ByteReader {
 public:
  BufferedReader(ByteReader& source, std::size_t size);
  base::Result<std::size_t> read(char* dst, std::size_t n) override;

 private:
  ByteReader& source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads one whole frame whose payload is at most `maxPayload` bytes. Errors:
// ErrorKind::endOfStream when the stream ends before the first header byte;
// ErrorKind::unexpectedEnd when it ends inside the header or the payload;
// "holder frame too large" for a longer payload (nothing of it read, the
// stream is left inside the frame); or the stream's own error.
base::Result<Frame> ReadFrame(ByteReader& stream, std::uint32_t maxPayload = maxFramePayload);

// Writes the 9-byte header into dest.
void putHeader(std::uint8_t* dest, std::uint8_t type, std::uint32_t channel, std::uint32_t length);

// Appends header and payload to out.
void appendFrame(Bytes& out, const Frame& frame);
void appendFrame(Bytes& out, std::uint8_t type, std::uint32_t channel, std::string_view payload);

}  // namespace velmar::holder
