// The holder's wire protocol: frames and the JSON documents they carry.
//
// A frame is a 9-byte header (type u8, channel u32 big-endian, payload length
// u32 big-endian) followed by the payload. This module is shared with client
// programs: it depends on nothing of the holder but the error type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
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

// Reads one whole frame. Errors: ErrorKind::endOfStream when the stream ends
// before the first header byte; ErrorKind::unexpectedEnd when it ends inside
// the header or the payload; "holder frame too large" (nothing of the payload
// read, the stream is left inside the frame); or the stream's own error.
base::Result<Frame> ReadFrame(ByteReader& stream);

// Writes the 9-byte header into dest.
void putHeader(std::uint8_t* dest, std::uint8_t type, std::uint32_t channel, std::uint32_t length);

// Appends header and payload to out.
void appendFrame(Bytes& out, const Frame& frame);
void appendFrame(Bytes& out, std::uint8_t type, std::uint32_t channel, std::string_view payload);

// ---------------------------------------------------------------------------
// Documents. Fields keep the key order of the encoding; optional lists and
// byte strings distinguish absent (encoded null) from empty.

struct ChannelSpec {
  std::string Kind;  // "pipe" or "pty"
  std::optional<std::vector<std::string>> Argv;
  std::string Dir;
  std::optional<std::vector<std::string>> Env;
  std::string Stdin;  // "" or "pipe"
  std::string StdoutPath;
  std::string StderrPath;
  std::int64_t MaxOutputBytes = 0;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::optional<Bytes> BeforeKill;

  bool operator==(const ChannelSpec&) const = default;
};

struct Launch {
  std::optional<Bytes> Secret;
  std::string Socket;
  std::string EndedMarker;
  std::int64_t MaxOrphanSeconds = 0;
  std::optional<ChannelSpec> Channel;

  bool operator==(const Launch&) const = default;
};

struct Hello {
  std::optional<Bytes> Secret;

  bool operator==(const Hello&) const = default;
};

struct WelcomeChannel {
  std::uint32_t ID = 0;
  std::int64_t Pid = 0;
  std::uint64_t PidStart = 0;
  bool Conpty = false;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  bool Gap = false;
  std::string Error;

  bool operator==(const WelcomeChannel&) const = default;
};

struct Welcome {
  std::int64_t Protocol = 0;
  std::string HolderVersion;
  std::int64_t HolderPid = 0;
  std::uint64_t HolderPidStart = 0;
  std::int64_t Connection = 0;
  std::uint32_t NextChannel = 0;
  std::vector<WelcomeChannel> Channels;  // always encoded as an array

  bool operator==(const Welcome&) const = default;
};

struct Spawned {
  std::int64_t Pid = 0;
  std::uint64_t PidStart = 0;
  std::string Error;

  bool operator==(const Spawned&) const = default;
};

struct Exit {
  std::int64_t Code = 0;
  std::int64_t DurationMs = 0;
  std::string Killed;
  bool Descendants = false;

  bool operator==(const Exit&) const = default;
};

struct Resize {
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;

  bool operator==(const Resize&) const = default;
};

// Compact JSON encodings. Never fail: texts that are not valid UTF-8 have
// their invalid bytes replaced.
std::string MarshalJSON(const ChannelSpec& spec);  // `stdin` last, null when empty
std::string MarshalJSON(const Launch& doc);
std::string MarshalJSON(const Hello& doc);
std::string MarshalJSON(const Welcome& doc);
std::string MarshalJSON(const Spawned& doc);
std::string MarshalJSON(const Exit& doc);
std::string MarshalJSON(const Resize& doc);

// Writes "holder: encode frame <type>: <reason>" to standard error and aborts.
[[noreturn]] void abortOnEncodeFailure(std::uint8_t type, const char* reason);

// A control frame whose payload is the document's JSON text. The documents
// cannot fail to encode; should it happen anyway, the program stops at once.
template <class Document>
Frame jsonFrame(std::uint8_t type, std::uint32_t channel, const Document& doc) noexcept {
  try {
    return Frame{type, channel, MarshalJSON(doc)};
  } catch (const std::exception& e) {
    abortOnEncodeFailure(type, e.what());
  }
}

// Decoders: one JSON value with optional surrounding whitespace; null gives
// an all-zero record; keys match exactly, else ignoring case; unknown keys are
// ignored; a repeated key is decoded again, so the last one wins. `out` is
// reset first. A value of the wrong kind makes the document invalid (the
// returned error), while the other keys are still decoded into `out`; a
// syntax error leaves `out` all-zero. Error texts never quote the input.
base::Error DecodeLaunch(std::string_view json, Launch& out);
base::Error DecodeChannelSpec(std::string_view json, ChannelSpec& out);
base::Error DecodeHello(std::string_view json, Hello& out);
base::Error DecodeResize(std::string_view json, Resize& out);
// Client side.
base::Error DecodeWelcome(std::string_view json, Welcome& out);
base::Error DecodeSpawned(std::string_view json, Spawned& out);
base::Error DecodeExit(std::string_view json, Exit& out);

}  // namespace velmar::holder
