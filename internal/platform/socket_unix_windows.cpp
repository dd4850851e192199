// The AF_UNIX transport of the Windows socket layer: bind makes the socket
// file, and a client connects to the path itself.
#ifndef _WIN32
#error "socket_unix_windows.cpp is for Windows"
#endif

#include <cstring>

#include "internal/platform/socket_transport_windows.h"

namespace velmar::platform::sockets {

namespace {

// The address of `path`, which fits (the caller checked).
int unixAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return static_cast<int>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

base::Error bindUnix(SOCKET s, const std::string& path) {
  sockaddr_un addr;
  const int len = unixAddress(path, addr);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return base::Error::os(WSAGetLastError());
  }
  return {};
}

base::Error connectUnix(SOCKET s, const std::string& path) {
  sockaddr_un addr;
  const int len = unixAddress(path, addr);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    return base::Error::os(WSAGetLastError());
  }
  return {};
}

void configureNothing(SOCKET) {}

}  // namespace

const Transport& unixTransport() {
  static const Transport afUnix{AF_UNIX, bindUnix, connectUnix, configureNothing};
  return afUnix;
}

}  // namespace velmar::platform::sockets
