// Byte-stream interfaces shared by the protocol, sockets and files.
#pragma once

#include <cstddef>

#include "internal/base/error.h"

namespace velmar::base {

// A source of bytes. read() returns the number of bytes read (at least 1 for
// n > 0), 0 at the end of the stream, or the stream's error.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<std::size_t> read(char* dst, std::size_t n) = 0;
};

}  // namespace velmar::base
