// The platform's text and classification of its own error codes (errno on
// POSIX, Win32 and Winsock codes on Windows).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace velmar::base {

// The system's message for `code`, e.g. "No such file or directory".
std::string systemMessage(int code);

// How callers should treat `code` (timeouts, retryable shortages, ...).
ErrorKind kindOfSystemError(int code);

// The calling thread's last OS error code (errno / GetLastError()).
int lastSystemError();

}  // namespace velmar::base
