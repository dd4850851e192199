// The varying part of the Windows half of socket.h: which address family a
// socket has, what address a path stands for, and what the file at the path
// is. Everything else (Winsock start, accept, reads with deadlines, writes,
// close from another task, removing the file at close) is shared code in
// socket_windows.cpp.
//
// A program links exactly one definition of transport(), chosen by the
// build: shipped programs the one in socket_default_windows.cpp (AF_UNIX,
// whose bind makes the socket file); test programs the test transport of
// socket_loopback_windows.cpp. Windows only.
#pragma once

#ifndef _WIN32
#error "socket_transport_windows.h is for Windows"
#endif

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
#include <windows.h>
// clang-format on

#include <atomic>
#include <string>

#include "internal/base/error.h"

namespace velmar::platform::sockets {

struct Transport {
  // The address family of every socket made: AF_UNIX, AF_INET.
  int family;
  // Binds the new socket `s` and makes the file at `path` stand for it (the
  // caller has checked the path's length). Fails when something is at
  // `path` already; leaves nothing behind when it fails.
  base::Error (*bind)(SOCKET s, const std::string& path);
  // Connects the new socket `s` to the listener that the file at `path`
  // stands for. A listener that is not there yet is WSAECONNREFUSED.
  base::Error (*connect)(SOCKET s, const std::string& path);
  // Sets what a connected socket of this family needs (either side).
  void (*configure)(SOCKET s);
};

// The transport of this program.
const Transport& transport();

// AF_UNIX, as Windows has it since version 10 (1803).
const Transport& unixTransport();

// The accept loop of Listener::accept with its system call passed in, so that
// tests can make it fail: waits for a connection on `listener` through
// `call` (which returns INVALID_SOCKET and sets WSAGetLastError on failure),
// retrying the failures that concern only the one connection that failed.
// A failure after `closed` was set is ErrorKind::closed.
using AcceptCall = SOCKET (*)(SOCKET listener);
base::Result<SOCKET> acceptConnection(SOCKET listener, const std::atomic<bool>& closed,
                                      AcceptCall call);

}  // namespace velmar::platform::sockets
