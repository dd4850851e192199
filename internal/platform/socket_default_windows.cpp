// The transport of shipped programs: AF_UNIX, nothing else.
#ifndef _WIN32
#error "socket_default_windows.cpp is for Windows"
#endif

#include "internal/platform/socket_transport_windows.h"

namespace velmar::platform::sockets {

const Transport& transport() {
  return unixTransport();
}

}  // namespace velmar::platform::sockets
