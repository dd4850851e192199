// The keys of every document, each written once: one table per document, in
// key order, drives both the encoder (protocol_encode.cpp) and the decoder
// (protocol_decode.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/holder/protocol_documents.h"

namespace velmar::holder::fields {

// The JSON form of a field, from its member's type.
enum class Kind : std::uint8_t {
  text,             // std::string as a string
  i64,              // std::int64_t as an integer
  u32,              // std::uint32_t as an integer
  u64,              // std::uint64_t as an integer
  boolean,          // bool
  bytes,            // std::optional<Bytes> as base64, or null when absent
  textList,         // std::optional<std::vector<std::string>> as an array, or null
  channelSpec,      // std::optional<ChannelSpec> as an object
  welcomeChannels,  // std::vector<WelcomeChannel> as an array, never null
};

// When the encoder writes a field's key.
enum class Written : std::uint8_t {
  always,
  unlessEmpty,    // left out when zero, empty or absent
  nullWhenEmpty,  // a text written as null when empty
};

struct Field {
  std::string_view key;
  Kind kind;
  Written written;
  void* (*member)(void* record);  // the field inside a record of its document
};

template <class>
struct MemberTraits;
template <class Record, class Type>
struct MemberTraits<Type Record::*> {
  using RecordType = Record;
  using FieldType = Type;
};

template <class T>
constexpr Kind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return Kind::text;
  if constexpr (std::is_same_v<T, std::int64_t>) return Kind::i64;
  if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::u32;
  if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::u64;
  if constexpr (std::is_same_v<T, bool>) return Kind::boolean;
  if constexpr (std::is_same_v<T, std::optional<Bytes>>) return Kind::bytes;
  if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) return Kind::textList;
  if constexpr (std::is_same_v<T, std::optional<ChannelSpec>>) return Kind::channelSpec;
  if constexpr (std::is_same_v<T, std::vector<WelcomeChannel>>) return Kind::welcomeChannels;
}

template <auto Member>
void* memberOf(void* record) {
  using Traits = MemberTraits<decltype(Member)>;
  return &(static_cast<typename Traits::RecordType*>(record)->*Member);
}

template <auto Member>
constexpr Field field(std::string_view key, Written written = Written::always) {
  using Type = typename MemberTraits<decltype(Member)>::FieldType;
  return {key, kindOf<Type>(), written, &memberOf<Member>};
}

// Read-only access for the encoder.
inline const void* fieldIn(const Field& f, const void* record) {
  return f.member(const_cast<void*>(record));
}

inline constexpr Field kChannelSpec[] = {
    field<&ChannelSpec::Kind>("kind"),
    field<&ChannelSpec::Argv>("argv"),
    field<&ChannelSpec::Dir>("dir"),
    field<&ChannelSpec::Env>("env"),
    field<&ChannelSpec::StdoutPath>("stdoutPath"),
    field<&ChannelSpec::StderrPath>("stderrPath"),
    field<&ChannelSpec::MaxOutputBytes>("maxOutputBytes"),
    field<&ChannelSpec::Cols>("cols"),
    field<&ChannelSpec::Rows>("rows"),
    field<&ChannelSpec::BeforeKill>("beforeKill"),
    field<&ChannelSpec::Stdin>("stdin", Written::nullWhenEmpty),
};
inline constexpr Field kLaunch[] = {
    field<&Launch::Secret>("secret"),
    field<&Launch::Socket>("socket"),
    field<&Launch::EndedMarker>("endedMarker"),
    field<&Launch::MaxOrphanSeconds>("maxOrphanSeconds"),
    field<&Launch::Channel>("channel", Written::unlessEmpty),
};
inline constexpr Field kHello[] = {field<&Hello::Secret>("secret")};
inline constexpr Field kWelcomeChannel[] = {
    field<&WelcomeChannel::ID>("id"),
    field<&WelcomeChannel::Pid>("pid"),
    field<&WelcomeChannel::PidStart>("pidStart"),
    field<&WelcomeChannel::Conpty>("conpty"),
    field<&WelcomeChannel::Cols>("cols"),
    field<&WelcomeChannel::Rows>("rows"),
    field<&WelcomeChannel::Gap>("gap"),
    field<&WelcomeChannel::Error>("error"),
};
inline constexpr Field kWelcome[] = {
    field<&Welcome::Protocol>("protocol"),     field<&Welcome::HolderVersion>("holderVersion"),
    field<&Welcome::HolderPid>("holderPid"),   field<&Welcome::HolderPidStart>("holderPidStart"),
    field<&Welcome::Connection>("connection"), field<&Welcome::NextChannel>("nextChannel"),
    field<&Welcome::Channels>("channels"),
};
inline constexpr Field kSpawned[] = {
    field<&Spawned::Pid>("pid", Written::unlessEmpty),
    field<&Spawned::PidStart>("pidStart", Written::unlessEmpty),
    field<&Spawned::Error>("error", Written::unlessEmpty),
};
inline constexpr Field kExit[] = {
    field<&Exit::Code>("code"),
    field<&Exit::DurationMs>("durationMs"),
    field<&Exit::Killed>("killed"),
    field<&Exit::Descendants>("descendants"),
};
inline constexpr Field kResize[] = {
    field<&Resize::Cols>("cols"),
    field<&Resize::Rows>("rows"),
};
inline constexpr Field kKill[] = {
    field<&Kill::GraceMs>("graceMs"),
};

// The table of a document type.
inline std::span<const Field> of(const ChannelSpec*) {
  return kChannelSpec;
}
inline std::span<const Field> of(const Launch*) {
  return kLaunch;
}
inline std::span<const Field> of(const Hello*) {
  return kHello;
}
inline std::span<const Field> of(const WelcomeChannel*) {
  return kWelcomeChannel;
}
inline std::span<const Field> of(const Welcome*) {
  return kWelcome;
}
inline std::span<const Field> of(const Spawned*) {
  return kSpawned;
}
inline std::span<const Field> of(const Exit*) {
  return kExit;
}
inline std::span<const Field> of(const Resize*) {
  return kResize;
}
inline std::span<const Field> of(const Kill*) {
  return kKill;
}

template <class Document>
std::span<const Field> of() {
  return of(static_cast<const Document*>(nullptr));
}

}  // namespace velmar::holder::fields
