// An owned OS file object: a file descriptor on POSIX, a HANDLE on Windows
// (file and pipe handles, whose invalid value is INVALID_HANDLE_VALUE, -1).
// The destructor closes it; move-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace velmar::platform {

class File final : public base::ByteReader {
 public:
  using Native = std::intptr_t;
  static constexpr Native invalid = -1;

  File() = default;
  explicit File(Native native) : native_(native) {}
  ~File() override { (void)close(); }
  File(File&& other) noexcept : native_(other.native_) { other.native_ = invalid; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return native_ != invalid; }
  Native get() const { return native_; }
  [[nodiscard]] Native release() {
    Native n = native_;
    native_ = invalid;
    return n;
  }

  base::Result<std::size_t> read(char* dst, std::size_t n) override;
  base::Error writeAll(std::string_view data);
  // Current size of the file, queried through this handle.
  base::Result<std::int64_t> size() const;
  // Closes now, keeping the OS error; closing an invalid File does nothing.
  base::Error close();

 private:
  Native native_ = invalid;
};

// An anonymous pipe; both ends close-on-exec / not inheritable.
struct Pipe {
  File readEnd;
  File writeEnd;
};
base::Result<Pipe> makePipe();

// Opens `path` write-only, creating it (owner read and write only) when it
// does not exist and never truncating it, and closes it again at once.
base::Error touchFile(const std::string& path);

// The null device opened for reading or writing.
base::Result<File> openNullDevice(bool forWriting);

}  // namespace velmar::platform
