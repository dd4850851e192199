// Standard base64 (RFC 4648 section 4, with "=" padding): how the documents
// carry byte strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmar::holder {

std::string encodeBase64(std::string_view bytes);

// The bytes, or nothing when `text` is not padded standard base64 (a length
// that is not a multiple of 4, a character outside the alphabet, padding
// anywhere but at the end, line breaks).
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace velmar::holder
