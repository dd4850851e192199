// UTF-8 helpers shared by the protocol, the quoting of error texts and the
// Windows conversions to UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmar::base {

// One decoded step of a UTF-8 text: the code point and the bytes it used.
// An invalid or truncated sequence yields valid == false and length 1.
struct Utf8Step {
  char32_t codePoint = 0;
  std::size_t length = 1;
  bool valid = false;
};

// Decodes the sequence starting at s[pos] (pos < s.size()).
Utf8Step decodeUtf8(std::string_view s, std::size_t pos);

bool isValidUtf8(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view s);

// Appends the UTF-8 encoding of `cp` to `out`.
void appendUtf8(std::string& out, char32_t cp);

// UTF-8 to UTF-16 and back; invalid input becomes U+FFFD.
std::u16string toUtf16(std::string_view s);
std::string toUtf8(std::u16string_view s);

}  // namespace velmar::base
