// Decoding: a streaming pass over the parser's events straight into the
// record, so repeated keys resolve in document order and no tree is built.
#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "internal/base/utf.h"
#include "internal/holder/protocol_base64.h"
#include "internal/holder/protocol_documents.h"
#include "internal/holder/protocol_fields.h"

namespace velmar::holder {
namespace {

using fields::Field;
using fields::Kind;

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

const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field& f : fields) {
    if (equalFold(key, f.key)) return &f;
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

const char* expected(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "a string";
    case Kind::i64:
    case Kind::u32:
    case Kind::u64:
      return "an integer";
    case Kind::boolean:
      return "a boolean";
    case Kind::bytes:
      return "a base64 string";
    case Kind::textList:
    case Kind::welcomeChannels:
      return "an array";
    case Kind::channelSpec:
      return "an object";
  }
  return "a value";
}

// Parser events into one record. Containers the record has no place for are
// skipped whole; the first type error is kept and decoding goes on.
class Decoder {
 public:
  using json = nlohmann::json;

  Decoder(void* record, std::span<const Field> fields) : root_(record), rootFields_(fields) {}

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
        if (top.field->kind == Kind::channelSpec) {
          auto& spec = *static_cast<std::optional<ChannelSpec>*>(top.field->member(top.record));
          if (!spec) spec.emplace();  // a repeated key merges, as with any record
          return push(Level::Kind::record, &*spec, fields::of<ChannelSpec>());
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
        return push(Level::Kind::record, &list.back(), fields::of<WelcomeChannel>());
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
        if (top.field->kind == Kind::textList) {
          auto& list =
              *static_cast<std::optional<std::vector<std::string>>*>(top.field->member(top.record));
          list.emplace();
          return push(Level::Kind::textList, &*list, {});
        }
        if (top.field->kind == Kind::welcomeChannels) {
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
    void* record;                   // the record, or the list being filled
    std::span<const Field> fields;  // a record's fields
    const Field* field = nullptr;   // a record's field for the value that follows
  };

  // The documents nest at most three deep (launch, channel, argv).
  static constexpr std::size_t kMaxDepth = 4;

  bool push(Level::Kind kind, void* target, std::span<const Field> fields) {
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

  void store(const Field& f, void* member, const Scalar& v) {
    // Null leaves a plain field as it is and makes an optional one absent.
    if (v.kind == Scalar::Kind::null) {
      if (f.kind == Kind::bytes) static_cast<std::optional<Bytes>*>(member)->reset();
      if (f.kind == Kind::textList)
        static_cast<std::optional<std::vector<std::string>>*>(member)->reset();
      if (f.kind == Kind::channelSpec) static_cast<std::optional<ChannelSpec>*>(member)->reset();
      if (f.kind == Kind::welcomeChannels)
        static_cast<std::vector<WelcomeChannel>*>(member)->clear();
      return;
    }
    switch (f.kind) {
      case Kind::text:
        if (v.kind != Scalar::Kind::string) break;
        *static_cast<std::string*>(member) = v.text;
        return;
      case Kind::i64:
        return storeInteger<std::int64_t>(member, v);
      case Kind::u32:
        return storeInteger<std::uint32_t>(member, v);
      case Kind::u64:
        return storeInteger<std::uint64_t>(member, v);
      case Kind::boolean:
        if (v.kind != Scalar::Kind::boolean) break;
        *static_cast<bool*>(member) = v.boolean;
        return;
      case Kind::bytes:
        if (v.kind != Scalar::Kind::string) break;
        if (std::optional<Bytes> bytes = decodeBase64(v.text)) {
          *static_cast<std::optional<Bytes>*>(member) = std::move(bytes);
        } else {
          fieldError("invalid base64");
        }
        return;
      case Kind::textList:
      case Kind::channelSpec:
      case Kind::welcomeChannels:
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
      path += level.field->key;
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
  std::span<const Field> rootFields_;
  std::array<Level, kMaxDepth> stack_{};
  std::size_t depth_ = 0;
  std::size_t skipDepth_ = 0;
  base::Error typeError_;
  base::Error syntaxError_;
};

// What the parser would let through around the value: it skips a byte order
// mark before the value and takes a NUL byte for the end of the input.
// Neither is whitespace, and a NUL byte is nowhere valid in JSON text.
base::Error surroundingError(std::string_view json) {
  if (json.starts_with("\xEF\xBB\xBF"))
    return base::Error("invalid JSON: byte order mark at byte 0");
  if (const std::size_t at = json.find('\0'); at != std::string_view::npos)
    return base::Error("invalid JSON: NUL byte at byte " + std::to_string(at));
  return {};
}

template <class Document>
base::Error decode(std::string_view json, Document& out) {
  out = Document{};
  if (base::Error err = surroundingError(json)) return err;
  Decoder decoder(&out, fields::of<Document>());
  nlohmann::json::sax_parse(json.data(), json.data() + json.size(), &decoder);
  if (decoder.syntaxFailed()) out = Document{};  // nothing of a malformed document is used
  return decoder.error();
}

}  // namespace

base::Error DecodeLaunch(std::string_view json, Launch& out) {
  return decode(json, out);
}
base::Error DecodeChannelSpec(std::string_view json, ChannelSpec& out) {
  return decode(json, out);
}
base::Error DecodeHello(std::string_view json, Hello& out) {
  return decode(json, out);
}
base::Error DecodeResize(std::string_view json, Resize& out) {
  return decode(json, out);
}
base::Error DecodeKill(std::string_view json, Kill& out) {
  return decode(json, out);
}
base::Error DecodeWelcome(std::string_view json, Welcome& out) {
  return decode(json, out);
}
base::Error DecodeSpawned(std::string_view json, Spawned& out) {
  return decode(json, out);
}
base::Error DecodeExit(std::string_view json, Exit& out) {
  return decode(json, out);
}

}  // namespace velmar::holder
