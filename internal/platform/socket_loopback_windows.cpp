// The test transport of the Windows socket layer, for systems that have no
// AF_UNIX sockets (Wine): where a probe finds the family missing, a socket
// is TCP on 127.0.0.1 with a port the system picks, and the file at the
// socket's path holds that port in decimal, followed by a newline. Where
// AF_UNIX works, this transport is AF_UNIX unchanged.
//
// Only test programs and the holder's test build link this file; shipped
// programs have no code for it. A loopback port can be reached by every
// local user, not only by those who can reach the socket's directory: the
// holder still answers nothing before a Hello with its secret, the port is
// bound exclusively, and only the loopback interface is used.
#ifndef _WIN32
#error "socket_loopback_windows.cpp is for Windows"
#endif

#include "internal/platform/socket_loopback_windows.h"

#include <string>

#include "internal/base/handle_windows.h"
#include "internal/base/wide_windows.h"
#include "internal/platform/socket_transport_windows.h"

namespace velmar::platform::sockets {

namespace {

base::Error lastSocketError() {
  return base::Error::os(WSAGetLastError());
}

base::Error lastFileError() {
  return base::Error::os(static_cast<int>(GetLastError()));
}

sockaddr_in loopbackAddress(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

base::Error bindLoopback(SOCKET s, const std::string& path) {
  // No other socket may take the port while this one holds it.
  BOOL exclusive = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive) != 0) {
    return lastSocketError();
  }
  sockaddr_in addr = loopbackAddress(0);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return lastSocketError();
  }
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return lastSocketError();
  // The port file takes the place of the socket file: made here, never
  // over an existing file, and written in one piece.
  base::SnapshotHandle file(CreateFileW(base::toWide(path).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastFileError();
  const std::string text = std::to_string(ntohs(addr.sin_port)) + "\n";
  DWORD put = 0;
  if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ||
      put != text.size()) {
    base::Error err = put == 0 ? lastFileError() : base::Error::os(ERROR_HANDLE_DISK_FULL);
    file.reset();
    DeleteFileW(base::toWide(path).c_str());
    return err;
  }
  return {};
}

// The port in the file at `path`; 0 when the file holds no complete port.
base::Result<unsigned short> readPort(const std::string& path) {
  base::SnapshotHandle file(CreateFileW(base::toWide(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return lastFileError();
  char buf[16];
  DWORD got = 0;
  if (!ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return lastFileError();
  unsigned long port = 0;
  DWORD i = 0;
  for (; i < got && buf[i] >= '0' && buf[i] <= '9' && i < 5; ++i)
    port = port * 10 + static_cast<unsigned long>(buf[i] - '0');
  if (i == 0 || i >= got || buf[i] != '\n' || port == 0 || port > 65535) return 0;
  return static_cast<unsigned short>(port);
}

base::Error connectLoopback(SOCKET s, const std::string& path) {
  auto port = readPort(path);
  if (!port) return port.error();
  // A file without a complete port: nobody listens there (yet).
  if (*port == 0) return base::Error::os(WSAECONNREFUSED);
  const sockaddr_in addr = loopbackAddress(*port);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return lastSocketError();
  }
  return {};
}

// Small frames leave at once, as they do on a Unix-domain socket.
void configureLoopback(SOCKET s) {
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace

bool unixSocketsMissing() {
  static const bool missing = [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;  // then nothing works anyway
    SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe != INVALID_SOCKET) {
      closesocket(probe);
      return false;
    }
    return WSAGetLastError() == WSAEAFNOSUPPORT;
  }();
  return missing;
}

const Transport& transport() {
  static const Transport loopback{AF_INET, bindLoopback, connectLoopback, configureLoopback};
  return unixSocketsMissing() ? loopback : unixTransport();
}

}  // namespace velmar::platform::sockets
