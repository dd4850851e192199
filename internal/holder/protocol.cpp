#include "internal/holder/protocol.h"

namespace velmar::holder {
// Implemented by the protocol work; stubs so that the tree links.
BufferedReader::BufferedReader(ByteReader& source, std::size_t size) : source_(source), buf_(size) {}
base::Result<std::size_t> BufferedReader::read(char*, std::size_t) { return base::Error("not implemented yet"); }
base::Result<Frame> ReadFrame(ByteReader&) { return base::Error("not implemented yet"); }
void putHeader(std::uint8_t*, std::uint8_t, std::uint32_t, std::uint32_t) {}
void appendFrame(Bytes&, const Frame&) {}
void appendFrame(Bytes&, std::uint8_t, std::uint32_t, std::string_view) {}
std::string MarshalJSON(const ChannelSpec&) { return {}; }
std::string MarshalJSON(const Launch&) { return {}; }
std::string MarshalJSON(const Hello&) { return {}; }
std::string MarshalJSON(const Welcome&) { return {}; }
std::string MarshalJSON(const Spawned&) { return {}; }
std::string MarshalJSON(const Exit&) { return {}; }
std::string MarshalJSON(const Resize&) { return {}; }
base::Error DecodeLaunch(std::string_view, Launch&) { return base::Error("not implemented yet"); }
base::Error DecodeChannelSpec(std::string_view, ChannelSpec&) { return base::Error("not implemented yet"); }
base::Error DecodeHello(std::string_view, Hello&) { return base::Error("not implemented yet"); }
base::Error DecodeResize(std::string_view, Resize&) { return base::Error("not implemented yet"); }
base::Error DecodeWelcome(std::string_view, Welcome&) { return base::Error("not implemented yet"); }
base::Error DecodeSpawned(std::string_view, Spawned&) { return base::Error("not implemented yet"); }
base::Error DecodeExit(std::string_view, Exit&) { return base::Error("not implemented yet"); }
}  // namespace velmar::holder
