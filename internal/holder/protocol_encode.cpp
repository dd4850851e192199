// Encoding: each document is built as a JSON value from its field table and
// written by the JSON library, compact and in the table's key order.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/holder/protocol.h"
#include "internal/holder/protocol_base64.h"
#include "internal/holder/protocol_fields.h"

namespace velmar::holder {
namespace {

// Objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;
using fields::Field;
using fields::Kind;
using fields::Written;

// Turns protocol documents into JSON text by walking field tables. A MarshalJSON overload passes
// its document to marshal, which pairs it with the table of its type; encodeRecord then visits the
// table row by row and asks encodeValue for each value. A launch's channel and a welcome's channel
// list go back through encodeRecord with their own tables. Records travel as untyped pointers, so
// a record and its table must belong to the same type, and a field's kind must name its member's
// real type.
template <class T>
const T& valueOf(const Field& f, const void* record) {
  return *static_cast<const T*>(fields::fieldIn(f, record));
}

// Zero, empty or absent: what a key written `unlessEmpty` leaves out.
bool isEmpty(const Field& f, const void* record) {
  switch (f.kind) {
    case Kind::text:
      return valueOf<std::string>(f, record).empty();
    case Kind::i64:
      return valueOf<std::int64_t>(f, record) == 0;
    case Kind::u32:
      return valueOf<std::uint32_t>(f, record) == 0;
    case Kind::u64:
      return valueOf<std::uint64_t>(f, record) == 0;
    case Kind::boolean:
      return !valueOf<bool>(f, record);
    // For the optional kinds only absence counts: a present but empty byte string or list is not
    // empty here.
    case Kind::bytes:
      return !valueOf<std::optional<Bytes>>(f, record).has_value();
    case Kind::textList:
      return !valueOf<std::optional<std::vector<std::string>>>(f, record).has_value();
    case Kind::channelSpec:
      return !valueOf<std::optional<ChannelSpec>>(f, record).has_value();
    case Kind::welcomeChannels:
      return valueOf<std::vector<WelcomeChannel>>(f, record).empty();
  }
  return false;
}

// Declared ahead because encodeValue and encodeRecord call each other for nested records.
Json encodeRecord(const void* record, std::span<const Field> table);

Json encodeValue(const Field& f, const void* record) {
  switch (f.kind) {
    case Kind::text: {
      const auto& text = valueOf<std::string>(f, record);
      // With an empty text, `stdin` becomes null while `dir` stays "".
      if (text.empty() && f.written == Written::nullWhenEmpty) return nullptr;
      return text;
    }
    case Kind::i64:
      return valueOf<std::int64_t>(f, record);
    case Kind::u32:
      return valueOf<std::uint32_t>(f, record);
    case Kind::u64:
      return valueOf<std::uint64_t>(f, record);
    case Kind::boolean:
      return valueOf<bool>(f, record);
    case Kind::bytes: {
      const auto& bytes = valueOf<std::optional<Bytes>>(f, record);
      if (!bytes) return nullptr;
      return encodeBase64(*bytes);
    }
    case Kind::textList: {
      const auto& list = valueOf<std::optional<std::vector<std::string>>>(f, record);
      // An absent list becomes null, a present one without entries becomes [].
      if (!list) return nullptr;
      return *list;
    }
    case Kind::channelSpec: {
      const auto& spec = valueOf<std::optional<ChannelSpec>>(f, record);
      if (!spec) return nullptr;
      return encodeRecord(&*spec, fields::of<ChannelSpec>());
    }
    case Kind::welcomeChannels: {
      const auto& channels = valueOf<std::vector<WelcomeChannel>>(f, record);
      // Starts as an array, not a default null value, so that no channels gives [] and get_ref
      // finds the type it asks for.
      Json list = Json::array();
      list.get_ref<Json::array_t&>().reserve(channels.size());
      for (const WelcomeChannel& c : channels)
        list.push_back(encodeRecord(&c, fields::of<WelcomeChannel>()));
      return list;
    }
  }
  return nullptr;
}

Json encodeRecord(const void* record, std::span<const Field> table) {
  // An explicit object, so a record whose keys are all left out gives {} and not null.
  Json object = Json::object();
  // Growing the object copies its keys, so room for all of them comes first.
  object.get_ref<Json::object_t&>().reserve(table.size());
  for (const Field& f : table) {
    // A Spawned with Pid 0, PidStart 0 and Error "x" skips its first two rows and gives
    // {"error":"x"}.
    if (f.written == Written::unlessEmpty && isEmpty(f, record)) continue;
    object.emplace(f.key, encodeValue(f, record));
  }
  return object;
}

// Taking the table from the argument's own type keeps record and table matched.
template <class Document>
std::string marshal(const Document& doc) {
  // Compact, non-ASCII characters as they are, invalid UTF-8 replaced by U+FFFD.
  return encodeRecord(&doc, fields::of<Document>())
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string MarshalJSON(const ChannelSpec& spec) {
  return marshal(spec);
}
std::string MarshalJSON(const Launch& doc) {
  return marshal(doc);
}
std::string MarshalJSON(const Hello& doc) {
  return marshal(doc);
}
std::string MarshalJSON(const Welcome& doc) {
  return marshal(doc);
}
std::string MarshalJSON(const Spawned& doc) {
  return marshal(doc);
}
// Zero values are written too, since no row of this table is `unlessEmpty`.
std::string MarshalJSON(const Exit& doc) {
  return marshal(doc);
}
// Cols 80 and Rows 24 give {"cols":80,"rows":24}.
std::string MarshalJSON(const Resize& doc) {
  return marshal(doc);
}
std::string MarshalJSON(const Kill& doc) {
  return marshal(doc);
}

// Does not return. The flush comes first because abort need not write out buffered streams.
void abortOnEncodeFailure(std::uint8_t type, const char* reason) {
  std::fprintf(stderr, "holder: encode frame %d: %s\n", static_cast<int>(type), reason);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmar::holder
