// Quoting of values inside error texts: the text in double quotes, with
// backslash escapes for quotes, backslashes and control characters, \xNN for
// bytes that are not valid UTF-8, and printable characters unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmar::base {

std::string quote(std::string_view s);

// How much of a value quoteBounded shows: enough for any real path or argument.
inline constexpr std::size_t quotedValueLimit = 512;

// quote for values that come from outside (a client, a document, the command
// line), so that no input can make an error text large: a value longer than
// `limit` bytes is quoted up to the last whole character within its first
// `limit` bytes and followed by `... (N bytes)`, N being its whole length:
// "abc"... (3500000 bytes). Shorter values are quoted as quote does.
std::string quoteBounded(std::string_view s, std::size_t limit = quotedValueLimit);

}  // namespace velmar::base
