#include "internal/holder/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <type_traits>

#include "internal/base/utf.h"

namespace velmar::holder {
namespace {

void storeBigEndian32(std::uint8_t* dest, std::uint32_t v) {
  dest[0] = static_cast<std::uint8_t>(v >> 24);
  dest[1] = static_cast<std::uint8_t>(v >> 16);
  dest[2] = static_cast<std::uint8_t>(v >> 8);
  dest[3] = static_cast<std::uint8_t>(v);
}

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
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

base::Error unexpectedEnd() {
  return base::Error("unexpected end of stream inside a frame", base::ErrorKind::unexpectedEnd);
}

}  // namespace

BufferedReader::BufferedReader(ByteReader& source, std::size_t size)
    : source_(source), buf_(size) {}

base::Result<std::size_t> BufferedReader::read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (begin_ == end_) {
    // A read at least as large as the buffer gains nothing from copying.
    if (n >= buf_.size()) return source_.read(dst, n);
    base::Result<std::size_t> r = source_.read(buf_.data(), buf_.size());
    if (!r.ok() || *r == 0) return r;
    begin_ = 0;
    end_ = *r;
  }
  const std::size_t take = std::min(n, end_ - begin_);
  std::memcpy(dst, buf_.data() + begin_, take);
  begin_ += take;
  return take;
}

base::Result<Frame> ReadFrame(ByteReader& stream) {
  std::array<std::uint8_t, frameHeaderSize> header{};
  base::Result<std::size_t> got =
      readFull(stream, reinterpret_cast<char*>(header.data()), header.size());
  if (!got.ok()) return got.error();
  if (*got == 0) return base::Error("end of stream", base::ErrorKind::endOfStream);
  if (*got < header.size()) return unexpectedEnd();

  const std::uint32_t length = loadBigEndian32(&header[5]);
  if (length > maxFramePayload) return base::Error("holder frame too large");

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

void putHeader(std::uint8_t* dest, std::uint8_t type, std::uint32_t channel, std::uint32_t length) {
  dest[0] = type;
  storeBigEndian32(dest + 1, channel);
  storeBigEndian32(dest + 5, length);
}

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

void abortOnEncodeFailure(std::uint8_t type, const char* reason) {
  std::fprintf(stderr, "holder: encode frame %d: %s\n", static_cast<int>(type), reason);
  std::fflush(stderr);
  std::abort();
}

// ---------------------------------------------------------------------------
// Encoding: the documents are written directly, in their fixed key order.

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void putBase64(std::string& out, std::string_view in) {
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(in[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(in[i + 2])};
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<unsigned char>(in[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<unsigned char>(in[i + 1])} << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class Integer>
void putInteger(std::string& out, Integer v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void putBool(std::string& out, bool v) {
  out += v ? "true" : "false";
}

// Plain printable ASCII needs no escaping; everything else goes through the
// JSON library, which also replaces bytes that are not valid UTF-8.
void putText(std::string& out, std::string_view s) {
  bool plain = true;
  for (const char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void putBytes(std::string& out, const std::optional<Bytes>& b) {
  if (!b) {
    out += "null";
    return;
  }
  putBase64(out, *b);
}

void putTextList(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    putText(out, (*list)[i]);
  }
  out += ']';
}

void putChannelSpec(std::string& out, const ChannelSpec& spec) {
  out += "{\"kind\":";
  putText(out, spec.Kind);
  out += ",\"argv\":";
  putTextList(out, spec.Argv);
  out += ",\"dir\":";
  putText(out, spec.Dir);
  out += ",\"env\":";
  putTextList(out, spec.Env);
  out += ",\"stdoutPath\":";
  putText(out, spec.StdoutPath);
  out += ",\"stderrPath\":";
  putText(out, spec.StderrPath);
  out += ",\"maxOutputBytes\":";
  putInteger(out, spec.MaxOutputBytes);
  out += ",\"cols\":";
  putInteger(out, spec.Cols);
  out += ",\"rows\":";
  putInteger(out, spec.Rows);
  out += ",\"beforeKill\":";
  putBytes(out, spec.BeforeKill);
  out += ",\"stdin\":";
  if (spec.Stdin.empty()) {
    out += "null";
  } else {
    putText(out, spec.Stdin);
  }
  out += '}';
}

void putWelcomeChannel(std::string& out, const WelcomeChannel& c) {
  out += "{\"id\":";
  putInteger(out, c.ID);
  out += ",\"pid\":";
  putInteger(out, c.Pid);
  out += ",\"pidStart\":";
  putInteger(out, c.PidStart);
  out += ",\"conpty\":";
  putBool(out, c.Conpty);
  out += ",\"cols\":";
  putInteger(out, c.Cols);
  out += ",\"rows\":";
  putInteger(out, c.Rows);
  out += ",\"gap\":";
  putBool(out, c.Gap);
  out += ",\"error\":";
  putText(out, c.Error);
  out += '}';
}

}  // namespace

std::string MarshalJSON(const ChannelSpec& spec) {
  std::string out;
  out.reserve(256);
  putChannelSpec(out, spec);
  return out;
}

std::string MarshalJSON(const Launch& doc) {
  std::string out;
  out.reserve(doc.Channel ? 384 : 128);
  out += "{\"secret\":";
  putBytes(out, doc.Secret);
  out += ",\"socket\":";
  putText(out, doc.Socket);
  out += ",\"endedMarker\":";
  putText(out, doc.EndedMarker);
  out += ",\"maxOrphanSeconds\":";
  putInteger(out, doc.MaxOrphanSeconds);
  if (doc.Channel) {
    out += ",\"channel\":";
    putChannelSpec(out, *doc.Channel);
  }
  out += '}';
  return out;
}

std::string MarshalJSON(const Hello& doc) {
  std::string out;
  out.reserve(64);
  out += "{\"secret\":";
  putBytes(out, doc.Secret);
  out += '}';
  return out;
}

std::string MarshalJSON(const Welcome& doc) {
  std::string out;
  out.reserve(160 + 128 * doc.Channels.size());
  out += "{\"protocol\":";
  putInteger(out, doc.Protocol);
  out += ",\"holderVersion\":";
  putText(out, doc.HolderVersion);
  out += ",\"holderPid\":";
  putInteger(out, doc.HolderPid);
  out += ",\"holderPidStart\":";
  putInteger(out, doc.HolderPidStart);
  out += ",\"connection\":";
  putInteger(out, doc.Connection);
  out += ",\"nextChannel\":";
  putInteger(out, doc.NextChannel);
  out += ",\"channels\":[";
  for (std::size_t i = 0; i < doc.Channels.size(); ++i) {
    if (i > 0) out += ',';
    putWelcomeChannel(out, doc.Channels[i]);
  }
  out += "]}";
  return out;
}

std::string MarshalJSON(const Spawned& doc) {
  std::string out;
  out.reserve(64);
  char separator = '{';
  const auto key = [&](std::string_view name) {
    out += separator;
    separator = ',';
    out += '"';
    out += name;
    out += "\":";
  };
  if (doc.Pid != 0) {
    key("pid");
    putInteger(out, doc.Pid);
  }
  if (doc.PidStart != 0) {
    key("pidStart");
    putInteger(out, doc.PidStart);
  }
  if (!doc.Error.empty()) {
    key("error");
    putText(out, doc.Error);
  }
  if (separator == '{') out += '{';
  out += '}';
  return out;
}

std::string MarshalJSON(const Exit& doc) {
  std::string out;
  out.reserve(80);
  out += "{\"code\":";
  putInteger(out, doc.Code);
  out += ",\"durationMs\":";
  putInteger(out, doc.DurationMs);
  out += ",\"killed\":";
  putText(out, doc.Killed);
  out += ",\"descendants\":";
  putBool(out, doc.Descendants);
  out += '}';
  return out;
}

std::string MarshalJSON(const Resize& doc) {
  std::string out;
  out.reserve(32);
  out += "{\"cols\":";
  putInteger(out, doc.Cols);
  out += ",\"rows\":";
  putInteger(out, doc.Rows);
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------
// Decoding: a streaming pass over the parser's events straight into the
// record, so repeated keys resolve in document order and no tree is built.

namespace {

std::optional<Bytes> decodeBase64(std::string_view in) {
  static constexpr auto table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
      t[static_cast<unsigned char>(kBase64Alphabet[i])] = std::int8_t(i);
    return t;
  }();
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!in.empty() && in.back() == '=') padding = in[in.size() - 2] == '=' ? 2 : 1;
  Bytes out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::int8_t d = 0;
      if (j < digits) {
        d = table[static_cast<unsigned char>(in[i + j])];
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (digits > 2) out += static_cast<char>(v >> 8);
    if (digits > 3) out += static_cast<char>(v);
  }
  return out;
}

enum class FieldKind : std::uint8_t {
  text,
  i64,
  u32,
  u64,
  boolean,
  bytes,
  textList,
  channelSpec,
  welcomeChannels,
};

struct FieldDesc {
  std::string_view name;
  FieldKind kind;
  void* (*member)(void* record);
};

template <class>
struct MemberTraits;
template <class Record, class Type>
struct MemberTraits<Type Record::*> {
  using RecordType = Record;
  using FieldType = Type;
};

template <class T>
constexpr FieldKind kindOf() {
  if constexpr (std::is_same_v<T, std::string>) return FieldKind::text;
  if constexpr (std::is_same_v<T, std::int64_t>) return FieldKind::i64;
  if constexpr (std::is_same_v<T, std::uint32_t>) return FieldKind::u32;
  if constexpr (std::is_same_v<T, std::uint64_t>) return FieldKind::u64;
  if constexpr (std::is_same_v<T, bool>) return FieldKind::boolean;
  if constexpr (std::is_same_v<T, std::optional<Bytes>>) return FieldKind::bytes;
  if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>)
    return FieldKind::textList;
  if constexpr (std::is_same_v<T, std::optional<ChannelSpec>>) return FieldKind::channelSpec;
  if constexpr (std::is_same_v<T, std::vector<WelcomeChannel>>) return FieldKind::welcomeChannels;
}

template <auto Member>
void* memberOf(void* record) {
  using Traits = MemberTraits<decltype(Member)>;
  return &(static_cast<typename Traits::RecordType*>(record)->*Member);
}

template <auto Member>
constexpr FieldDesc field(std::string_view name) {
  return {name, kindOf<typename MemberTraits<decltype(Member)>::FieldType>(), &memberOf<Member>};
}

constexpr FieldDesc kChannelSpecFields[] = {
    field<&ChannelSpec::Kind>("kind"),
    field<&ChannelSpec::Argv>("argv"),
    field<&ChannelSpec::Dir>("dir"),
    field<&ChannelSpec::Env>("env"),
    field<&ChannelSpec::Stdin>("stdin"),
    field<&ChannelSpec::StdoutPath>("stdoutPath"),
    field<&ChannelSpec::StderrPath>("stderrPath"),
    field<&ChannelSpec::MaxOutputBytes>("maxOutputBytes"),
    field<&ChannelSpec::Cols>("cols"),
    field<&ChannelSpec::Rows>("rows"),
    field<&ChannelSpec::BeforeKill>("beforeKill"),
};
constexpr FieldDesc kLaunchFields[] = {
    field<&Launch::Secret>("secret"),
    field<&Launch::Socket>("socket"),
    field<&Launch::EndedMarker>("endedMarker"),
    field<&Launch::MaxOrphanSeconds>("maxOrphanSeconds"),
    field<&Launch::Channel>("channel"),
};
constexpr FieldDesc kHelloFields[] = {field<&Hello::Secret>("secret")};
constexpr FieldDesc kWelcomeChannelFields[] = {
    field<&WelcomeChannel::ID>("id"),
    field<&WelcomeChannel::Pid>("pid"),
    field<&WelcomeChannel::PidStart>("pidStart"),
    field<&WelcomeChannel::Conpty>("conpty"),
    field<&WelcomeChannel::Cols>("cols"),
    field<&WelcomeChannel::Rows>("rows"),
    field<&WelcomeChannel::Gap>("gap"),
    field<&WelcomeChannel::Error>("error"),
};
constexpr FieldDesc kWelcomeFields[] = {
    field<&Welcome::Protocol>("protocol"),     field<&Welcome::HolderVersion>("holderVersion"),
    field<&Welcome::HolderPid>("holderPid"),   field<&Welcome::HolderPidStart>("holderPidStart"),
    field<&Welcome::Connection>("connection"), field<&Welcome::NextChannel>("nextChannel"),
    field<&Welcome::Channels>("channels"),
};
constexpr FieldDesc kSpawnedFields[] = {
    field<&Spawned::Pid>("pid"),
    field<&Spawned::PidStart>("pidStart"),
    field<&Spawned::Error>("error"),
};
constexpr FieldDesc kExitFields[] = {
    field<&Exit::Code>("code"),
    field<&Exit::DurationMs>("durationMs"),
    field<&Exit::Killed>("killed"),
    field<&Exit::Descendants>("descendants"),
};
constexpr FieldDesc kResizeFields[] = {field<&Resize::Cols>("cols"), field<&Resize::Rows>("rows")};

// Whether `key` equals the ASCII field name without regard to case, with the
// two non-ASCII letters that fold onto ASCII ones (long s, Kelvin sign).
bool equalFold(std::string_view key, std::string_view name) {
  std::size_t k = 0;
  for (const char n : name) {
    if (k >= key.size()) return false;
    const base::Utf8Step step = base::decodeUtf8(key, k);
    char32_t c = step.valid ? step.codePoint : 0xFFFD;
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    if (c == 0x17F) c = 's';
    if (c == 0x212A) c = 'k';
    char32_t want = static_cast<unsigned char>(n);
    if (want >= 'A' && want <= 'Z') want += 'a' - 'A';
    if (c != want) return false;
    k += step.length;
  }
  return k == key.size();
}

const FieldDesc* findField(std::span<const FieldDesc> fields, std::string_view key) {
  for (const FieldDesc& f : fields) {
    if (f.name == key) return &f;
  }
  for (const FieldDesc& f : fields) {
    if (equalFold(key, f.name)) return &f;
  }
  return nullptr;
}

// One scalar JSON value as the parser reported it.
struct Scalar {
  enum class Kind : std::uint8_t { null, boolean, negative, nonNegative, number, string };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t negative = 0;
  std::uint64_t nonNegative = 0;
  std::string_view text;  // the string, or the number's literal
};

// The parser reports integers beyond 64 bits as floating-point numbers too.
bool isFractionOrExponent(std::string_view literal) {
  return literal.find_first_of(".eE") != std::string_view::npos;
}

const char* describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return "a boolean";
    case Scalar::Kind::negative:
    case Scalar::Kind::nonNegative:
      return "an integer";
    case Scalar::Kind::number:
      return isFractionOrExponent(v.text) ? "a number with a fraction or exponent"
                                          : "an integer out of range";
    case Scalar::Kind::string:
      return "a string";
  }
  return "a value";
}

const char* expected(FieldKind kind) {
  switch (kind) {
    case FieldKind::text:
      return "a string";
    case FieldKind::i64:
    case FieldKind::u32:
    case FieldKind::u64:
      return "an integer";
    case FieldKind::boolean:
      return "a boolean";
    case FieldKind::bytes:
      return "a base64 string";
    case FieldKind::textList:
    case FieldKind::welcomeChannels:
      return "an array";
    case FieldKind::channelSpec:
      return "an object";
  }
  return "a value";
}

// Parser events into one record. Containers the record has no place for are
// skipped whole; the first type error is kept and decoding goes on.
class Decoder {
 public:
  using json = nlohmann::json;

  Decoder(void* record, std::span<const FieldDesc> fields) : root_(record), rootFields_(fields) {}

  bool null() { return value(Scalar{}); }
  bool boolean(bool v) { return value(Scalar{Scalar::Kind::boolean, v, 0, 0, {}}); }
  bool number_integer(json::number_integer_t v) {
    if (v >= 0) return number_unsigned(static_cast<std::uint64_t>(v));
    return value(Scalar{Scalar::Kind::negative, false, v, 0, {}});
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return value(Scalar{Scalar::Kind::nonNegative, false, 0, v, {}});
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    return value(Scalar{Scalar::Kind::number, false, 0, 0, literal});
  }
  bool string(json::string_t& v) { return value(Scalar{Scalar::Kind::string, false, 0, 0, v}); }
  bool binary(json::binary_t&) { return true; }  // never produced by JSON text

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (depth_ == 0) return push(Level::Kind::record, root_, rootFields_);
    Level& top = stack_[depth_ - 1];
    switch (top.kind) {
      case Level::Kind::record:
        if (top.field == nullptr) break;
        if (top.field->kind == FieldKind::channelSpec) {
          auto& spec = *static_cast<std::optional<ChannelSpec>*>(top.field->member(top.record));
          if (!spec) spec.emplace();  // a repeated key merges, as with any record
          return push(Level::Kind::record, &*spec, kChannelSpecFields);
        }
        typeError(expected(top.field->kind), "an object");
        break;
      case Level::Kind::textList:
        static_cast<std::vector<std::string>*>(top.record)->emplace_back();
        typeError("a string", "an object");
        break;
      case Level::Kind::welcomeChannels: {
        auto& list = *static_cast<std::vector<WelcomeChannel>*>(top.record);
        list.emplace_back();
        return push(Level::Kind::record, &list.back(), kWelcomeChannelFields);
      }
    }
    skipDepth_ = 1;
    return true;
  }

  bool end_object() { return endContainer(); }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) return ++skipDepth_, true;
    if (depth_ == 0) {
      topLevelError("an array");
      skipDepth_ = 1;
      return true;
    }
    Level& top = stack_[depth_ - 1];
    switch (top.kind) {
      case Level::Kind::record:
        if (top.field == nullptr) break;
        if (top.field->kind == FieldKind::textList) {
          auto& list =
              *static_cast<std::optional<std::vector<std::string>>*>(top.field->member(top.record));
          list.emplace();
          return push(Level::Kind::textList, &*list, {});
        }
        if (top.field->kind == FieldKind::welcomeChannels) {
          auto& list = *static_cast<std::vector<WelcomeChannel>*>(top.field->member(top.record));
          list.clear();
          return push(Level::Kind::welcomeChannels, &list, {});
        }
        typeError(expected(top.field->kind), "an array");
        break;
      case Level::Kind::textList:
        static_cast<std::vector<std::string>*>(top.record)->emplace_back();
        typeError("a string", "an array");
        break;
      case Level::Kind::welcomeChannels:
        static_cast<std::vector<WelcomeChannel>*>(top.record)->emplace_back();
        typeError("an object", "an array");
        break;
    }
    skipDepth_ = 1;
    return true;
  }

  bool end_array() { return endContainer(); }

  bool key(json::string_t& name) {
    if (skipDepth_ == 0) {
      Level& top = stack_[depth_ - 1];
      top.field = findField(top.fields, name);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& e) {
    syntaxError_ = base::Error(syntaxMessage(position, lastToken, e));
    return false;
  }

  // The outcome once the parser returned.
  base::Error error() const { return syntaxError_ ? syntaxError_ : typeError_; }
  bool syntaxFailed() const { return static_cast<bool>(syntaxError_); }

 private:
  struct Level {
    enum class Kind : std::uint8_t { record, textList, welcomeChannels };
    Kind kind;
    void* record;                       // the record, or the list being filled
    std::span<const FieldDesc> fields;  // a record's fields
    const FieldDesc* field = nullptr;   // a record's field for the value that follows
  };

  // The documents nest at most three deep (launch, channel, argv).
  static constexpr std::size_t kMaxDepth = 4;

  bool push(Level::Kind kind, void* target, std::span<const FieldDesc> fields) {
    if (depth_ == kMaxDepth) {
      skipDepth_ = 1;
      return true;
    }
    stack_[depth_++] = Level{kind, target, fields};
    return true;
  }

  bool endContainer() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (depth_ > 0) {
      --depth_;
    }
    if (depth_ > 0 && skipDepth_ == 0) stack_[depth_ - 1].field = nullptr;
    return true;
  }

  bool value(const Scalar& v) {
    if (skipDepth_ > 0) return true;
    if (depth_ == 0) {
      if (v.kind != Scalar::Kind::null) topLevelError(describe(v));
      return true;
    }
    Level& top = stack_[depth_ - 1];
    switch (top.kind) {
      case Level::Kind::record:
        if (top.field != nullptr) store(*top.field, top.field->member(top.record), v);
        top.field = nullptr;
        break;
      case Level::Kind::textList: {
        std::string& element = static_cast<std::vector<std::string>*>(top.record)->emplace_back();
        if (v.kind == Scalar::Kind::string) {
          element = v.text;
        } else if (v.kind != Scalar::Kind::null) {
          typeError("a string", describe(v));
        }
        break;
      }
      case Level::Kind::welcomeChannels:
        static_cast<std::vector<WelcomeChannel>*>(top.record)->emplace_back();
        if (v.kind != Scalar::Kind::null) typeError("an object", describe(v));
        break;
    }
    return true;
  }

  template <class Integer>
  void storeInteger(void* member, const Scalar& v) {
    using Limits = std::numeric_limits<Integer>;
    if (v.kind == Scalar::Kind::nonNegative) {
      if (v.nonNegative <= static_cast<std::uint64_t>(Limits::max())) {
        *static_cast<Integer*>(member) = static_cast<Integer>(v.nonNegative);
        return;
      }
    } else if (v.kind == Scalar::Kind::negative) {
      if constexpr (Limits::is_signed) {
        *static_cast<Integer*>(member) = static_cast<Integer>(v.negative);
        return;
      }
    } else if (v.kind != Scalar::Kind::number || isFractionOrExponent(v.text)) {
      typeError("an integer", describe(v));
      return;
    }
    fieldError("integer out of range");
  }

  void store(const FieldDesc& f, void* member, const Scalar& v) {
    // Null leaves a plain field as it is and makes an optional one absent.
    if (v.kind == Scalar::Kind::null) {
      if (f.kind == FieldKind::bytes) static_cast<std::optional<Bytes>*>(member)->reset();
      if (f.kind == FieldKind::textList)
        static_cast<std::optional<std::vector<std::string>>*>(member)->reset();
      if (f.kind == FieldKind::channelSpec)
        static_cast<std::optional<ChannelSpec>*>(member)->reset();
      if (f.kind == FieldKind::welcomeChannels)
        static_cast<std::vector<WelcomeChannel>*>(member)->clear();
      return;
    }
    switch (f.kind) {
      case FieldKind::text:
        if (v.kind != Scalar::Kind::string) break;
        *static_cast<std::string*>(member) = v.text;
        return;
      case FieldKind::i64:
        return storeInteger<std::int64_t>(member, v);
      case FieldKind::u32:
        return storeInteger<std::uint32_t>(member, v);
      case FieldKind::u64:
        return storeInteger<std::uint64_t>(member, v);
      case FieldKind::boolean:
        if (v.kind != Scalar::Kind::boolean) break;
        *static_cast<bool*>(member) = v.boolean;
        return;
      case FieldKind::bytes:
        if (v.kind != Scalar::Kind::string) break;
        if (std::optional<Bytes> bytes = decodeBase64(v.text)) {
          *static_cast<std::optional<Bytes>*>(member) = std::move(bytes);
        } else {
          fieldError("invalid base64");
        }
        return;
      case FieldKind::textList:
      case FieldKind::channelSpec:
      case FieldKind::welcomeChannels:
        break;
    }
    typeError(expected(f.kind), describe(v));
  }

  // The dotted path of the field being decoded: "channel.cols".
  std::string fieldPath() const {
    std::string path;
    for (std::size_t i = 0; i < depth_; ++i) {
      const Level& level = stack_[i];
      if (level.kind != Level::Kind::record || level.field == nullptr) continue;
      if (!path.empty()) path += '.';
      path += level.field->name;
    }
    return path;
  }

  void fieldError(std::string_view detail) {
    if (typeError_) return;
    std::string text = "field ";
    text += fieldPath();
    text += ": ";
    text += detail;
    typeError_ = base::Error(std::move(text));
  }

  void typeError(std::string_view want, std::string_view got) {
    if (typeError_) return;
    std::string detail = "expected ";
    detail += want;
    detail += ", got ";
    detail += got;
    fieldError(detail);
  }

  void topLevelError(std::string_view got) {
    if (typeError_) return;
    typeError_ = base::Error("expected an object or null, got " + std::string(got));
  }

  // The parser's message without the excerpt of the input it quotes: the
  // launch document carries the secret.
  static std::string syntaxMessage(std::size_t position, const std::string& lastToken,
                                   const nlohmann::detail::exception& e) {
    if (e.id == 406) return "number overflow at byte " + std::to_string(position);
    if (e.id != 101) return "invalid JSON at byte " + std::to_string(position);
    std::string text = e.what();
    if (const std::size_t tag = text.find("] "); text.starts_with("[json.") && tag != text.npos)
      text.erase(0, tag + 2);
    const std::string excerpt = "; last read: '" + lastToken + "'";
    if (const std::size_t at = text.find(excerpt); at != text.npos) {
      text.erase(at, excerpt.size());
    } else if (const std::size_t cut = text.find("; last read:"); cut != text.npos) {
      text.erase(cut);
    }
    return text;
  }

  void* root_;
  std::span<const FieldDesc> rootFields_;
  std::array<Level, kMaxDepth> stack_{};
  std::size_t depth_ = 0;
  std::size_t skipDepth_ = 0;
  base::Error typeError_;
  base::Error syntaxError_;
};

template <class Document>
base::Error decode(std::string_view json, Document& out, std::span<const FieldDesc> fields) {
  out = Document{};
  Decoder decoder(&out, fields);
  nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &decoder);
  if (decoder.syntaxFailed()) out = Document{};  // nothing of a malformed document is used
  return decoder.error();
}

}  // namespace

base::Error DecodeLaunch(std::string_view json, Launch& out) {
  return decode(json, out, kLaunchFields);
}
base::Error DecodeChannelSpec(std::string_view json, ChannelSpec& out) {
  return decode(json, out, kChannelSpecFields);
}
base::Error DecodeHello(std::string_view json, Hello& out) {
  return decode(json, out, kHelloFields);
}
base::Error DecodeResize(std::string_view json, Resize& out) {
  return decode(json, out, kResizeFields);
}
base::Error DecodeWelcome(std::string_view json, Welcome& out) {
  return decode(json, out, kWelcomeFields);
}
base::Error DecodeSpawned(std::string_view json, Spawned& out) {
  return decode(json, out, kSpawnedFields);
}
base::Error DecodeExit(std::string_view json, Exit& out) {
  return decode(json, out, kExitFields);
}

}  // namespace velmar::holder
