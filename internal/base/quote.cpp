#include "internal/base/quote.h"

#include "internal/base/utf.h"

namespace velmar::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, char prefix, char32_t v, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(v >> shift) & 0xF];
}

// Code points written as \u or \U escapes: C0/C1 controls, DEL, the line and
// paragraph separators, and the byte-order mark.
bool isUnprintable(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0xFEFF || cp == 0xAD;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step st = decodeUtf8(s, i);
    if (!st.valid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t cp = st.codePoint;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (!isUnprintable(cp)) {
          out.append(s.substr(i, st.length));
        } else if (cp < 0x80) {
          appendHexEscape(out, 'x', cp, 2);
        } else if (cp < 0x10000) {
          appendHexEscape(out, 'u', cp, 4);
        } else {
          appendHexEscape(out, 'U', cp, 8);
        }
    }
    i += st.length;
  }
  out += '"';
  return out;
}

std::string quoteBounded(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return quote(s);
  std::size_t cut = 0;
  for (;;) {
    const std::size_t next = cut + decodeUtf8(s, cut).length;
    if (next > limit) break;
    cut = next;
  }
  return quote(s.substr(0, cut)) + "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace velmar::base
