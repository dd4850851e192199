// Shared body of the document decoder targets.
//
// The input is a JSON text in which the markers $A and $B stand for two
// secrets: $A for the base64 text of a valid secret, $B for a secret-looking
// string that is not valid base64. The seeds put them where secrets go
// (`secret`, `beforeKill`) and the fuzzer moves them anywhere. Properties:
//   - decoding never crashes, and a failure always carries a text;
//   - only whitespace surrounds an accepted value: an input that begins with a
//     byte order mark or holds a NUL byte anywhere is refused;
//   - no error text holds any 6-byte piece of either secret text or of the
//     decoded secret bytes: decoder errors reach the holder's standard error
//     and the client, and a secret must never be printed;
//   - a document that decodes is encoded and decoded again to the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/holder/protocol.h"

namespace velmar::fuzz {

inline constexpr std::string_view kSecretBase64 = "S2VlcC1UaGlzLVNlY3JldC03Mjk0ODE2Mw==";
inline constexpr std::string_view kSecretBytes = "Keep-This-Secret-72948163";
inline constexpr std::string_view kSecretNotBase64 = "Qk9PTS1ub3QtYmFzZTY0!*~";

[[noreturn]] inline void fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

inline std::string expandMarkers(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 64);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '$' && i + 1 < in.size() && (in[i + 1] == 'A' || in[i + 1] == 'B')) {
      out += in[i + 1] == 'A' ? kSecretBase64 : kSecretNotBase64;
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Whether `text` holds any piece of `secret` of `piece` bytes.
inline bool holdsPiece(std::string_view text, std::string_view secret, std::size_t piece = 6) {
  for (std::size_t i = 0; i + piece <= secret.size(); ++i) {
    if (text.find(secret.substr(i, piece)) != std::string_view::npos) return true;
  }
  return false;
}

inline void checkErrorText(const char* target, const base::Error& err) {
  const std::string text = err.text();
  if (text.empty()) fail(target, "a decoding failure without a text");
  for (std::string_view secret : {kSecretBase64, kSecretBytes, kSecretNotBase64}) {
    if (holdsPiece(text, secret)) fail(target, "error text shows a secret: " + text);
  }
}

// Decode, and for a valid document the encode/decode round trip.
template <class Doc, class Decode, class Same>
void fuzzDocument(const char* target, const std::uint8_t* data, std::size_t size, Decode decode,
                  Same same) {
  const std::string input =
      expandMarkers(std::string_view(reinterpret_cast<const char*>(data), size));
  Doc doc;
  base::Error err = decode(input, doc);
  if (err) {
    checkErrorText(target, err);
    return;
  }
  if (input.starts_with("\xEF\xBB\xBF")) fail(target, "accepted a byte order mark");
  if (input.find('\0') != std::string::npos) fail(target, "accepted a NUL byte");
  const std::string encoded = holder::MarshalJSON(doc);
  Doc again;
  if (base::Error err2 = decode(encoded, again)) {
    fail(target, "own encoding does not decode: " + err2.text() + " in " + encoded);
  }
  if (!same(doc, again)) fail(target, "round trip changed the record: " + encoded);
  if (holder::MarshalJSON(again) != encoded) fail(target, "encoding is not stable: " + encoded);
}

inline bool sameSpec(const holder::ChannelSpec& a, const holder::ChannelSpec& b) {
  return a.Kind == b.Kind && a.Argv == b.Argv && a.Dir == b.Dir && a.Env == b.Env &&
         a.Stdin == b.Stdin && a.StdoutPath == b.StdoutPath && a.StderrPath == b.StderrPath &&
         a.MaxOutputBytes == b.MaxOutputBytes && a.Cols == b.Cols && a.Rows == b.Rows &&
         a.BeforeKill == b.BeforeKill;
}

}  // namespace velmar::fuzz
