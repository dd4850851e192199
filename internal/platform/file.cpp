// The platform-neutral part of file.h.
#include "internal/platform/file.h"

namespace velmar::platform {

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    native_ = other.release();
  }
  return *this;
}

}  // namespace velmar::platform
