// The test transport of the Windows socket layer (socket_loopback_windows.cpp),
// for test programs. Windows only.
#pragma once

#ifndef _WIN32
#error "socket_loopback_windows.h is for Windows"
#endif

namespace velmar::platform::sockets {

// Whether this system has no AF_UNIX sockets, so that the sockets of this
// program are loopback TCP. Probed once per process.
bool unixSocketsMissing();

}  // namespace velmar::platform::sockets
