// The holder's wire protocol: frames (protocol_frame.h) and the JSON documents
// they carry (protocol_documents.h), joined by jsonFrame.
//
// This module is shared with client programs (the library velmar_protocol):
// it depends on nothing of the holder but the error type.
#pragma once

#include <cstdint>
#include <exception>

#include "internal/holder/protocol_documents.h"
#include "internal/holder/protocol_frame.h"

namespace velmar::holder {

// Writes "holder: encode frame <type>: <reason>" to standard error and aborts.
[[noreturn]] void abortOnEncodeFailure(std::uint8_t type, const char* reason);

// A control frame whose payload is the document's JSON text. The documents
// cannot fail to encode; should it happen anyway, the program stops at once.
template <class Document>
Frame jsonFrame(std::uint8_t type, std::uint32_t channel, const Document& doc) noexcept {
  try {
    return Frame{type, channel, MarshalJSON(doc)};
  } catch (const std::exception& e) {
    abortOnEncodeFailure(type, e.what());
  }
}

}  // namespace velmar::holder
