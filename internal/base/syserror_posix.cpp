// POSIX half of syserror.h: errno codes.
#ifdef _WIN32
#error "syserror_posix.cpp is for POSIX systems"
#endif

#include <cerrno>
#include <cstring>

#include "internal/base/syserror.h"

namespace velmar::base {

std::string systemMessage(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  return strerror_r(code, buf, sizeof buf);
#else
  if (strerror_r(code, buf, sizeof buf) != 0) return "errno " + std::to_string(code);
  return buf;
#endif
}

ErrorKind kindOfSystemError(int code) {
  switch (code) {
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorKind::timeout;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return ErrorKind::resourceShortage;
    case EINTR:
    case ECONNABORTED:
      return ErrorKind::interrupted;
    case EBADF:
      return ErrorKind::closed;
    default:
      return ErrorKind::generic;
  }
}

int lastSystemError() { return errno; }

}  // namespace velmar::base
