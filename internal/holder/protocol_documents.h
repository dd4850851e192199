// The JSON documents of the protocol: the launch document and the payloads of
// the control frames, with their encoders and decoders. Include "protocol.h"
// for the whole protocol.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/holder/protocol_frame.h"

namespace velmar::holder {

// Fields in the order of the documents' keys, except that ChannelSpec keeps
// Stdin after Env; optional lists and byte strings distinguish absent
// (encoded null) from empty. Each document's keys are listed once, in
// protocol_fields.h.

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

// The optional payload of a Kill: end the channel gently first (a terminal
// channel is hung up, a pipe channel terminated) and kill what is left after
// GraceMs. An empty payload, or a grace of 0, kills at once.
struct Kill {
  std::int64_t GraceMs = 0;

  bool operator==(const Kill&) const = default;
};

// Compact JSON encodings, keys in the documents' order. Never fail: texts
// that are not valid UTF-8 have their invalid bytes replaced.
std::string MarshalJSON(const ChannelSpec& spec);  // `stdin` last, null when empty
std::string MarshalJSON(const Launch& doc);
std::string MarshalJSON(const Hello& doc);
std::string MarshalJSON(const Welcome& doc);
std::string MarshalJSON(const Spawned& doc);
std::string MarshalJSON(const Exit& doc);
std::string MarshalJSON(const Resize& doc);
std::string MarshalJSON(const Kill& doc);

// Decoders: exactly one JSON value with optional whitespace (space, tab, line
// feed, carriage return) around it, so a byte order mark or a NUL byte
// anywhere makes the document invalid; null gives an all-zero record; keys
// match exactly, else ignoring case; unknown keys are ignored; a repeated key
// is decoded again, so the last one wins. `out` is reset first. A value of
// the wrong kind makes the document invalid (the returned error), while the
// other keys are still decoded into `out`; a syntax error leaves `out`
// all-zero. Error texts never quote the input.
base::Error DecodeLaunch(std::string_view json, Launch& out);
base::Error DecodeChannelSpec(std::string_view json, ChannelSpec& out);
base::Error DecodeHello(std::string_view json, Hello& out);
base::Error DecodeResize(std::string_view json, Resize& out);
base::Error DecodeKill(std::string_view json, Kill& out);
// Client side.
base::Error DecodeWelcome(std::string_view json, Welcome& out);
base::Error DecodeSpawned(std::string_view json, Spawned& out);
base::Error DecodeExit(std::string_view json, Exit& out);

}  // namespace velmar::holder
