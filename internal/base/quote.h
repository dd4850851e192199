// Quoting of values inside error texts: the text in double quotes, with
// backslash escapes for quotes, backslashes and control characters, \xNN for
// bytes that are not valid UTF-8, and printable characters unchanged.
#pragma once

#include <string>
#include <string_view>

namespace velmar::base {

std::string quote(std::string_view s);

}  // namespace velmar::base
