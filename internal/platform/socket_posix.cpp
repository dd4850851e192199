// POSIX half of socket.h: AF_UNIX stream sockets.
#ifdef _WIN32
#error "socket_posix.cpp is for POSIX systems"
#endif

#include "internal/platform/socket.h"

namespace velmar::platform {

struct Stream::Impl {};
struct Listener::Impl {};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;
base::Result<std::shared_ptr<Stream>> Stream::connect(const std::string&) { return base::Error("not implemented yet"); }
base::Result<std::size_t> Stream::read(char*, std::size_t) { return base::Error("not implemented yet"); }
base::Error Stream::writeAll(std::string_view) { return base::Error("not implemented yet"); }
void Stream::setReadDeadline(MonoTime) {}
void Stream::clearReadDeadline() {}
void Stream::close() {}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;
base::Result<std::unique_ptr<Listener>> Listener::listen(const std::string&) { return base::Error("not implemented yet"); }
base::Result<std::shared_ptr<Stream>> Listener::accept() { return base::Error("not implemented yet"); }
void Listener::close() {}

}  // namespace velmar::platform
