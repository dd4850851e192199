// Owners of Win32 kernel handles. Windows only.
//
// Win32 has two invalid handle values: process, thread and job functions fail
// with NULL, file, pipe and snapshot functions with INVALID_HANDLE_VALUE. Each
// owner knows which one its functions use, so a NULL returned by OpenProcess is
// never taken for a handle, nor INVALID_HANDLE_VALUE (which is also the
// current-process pseudo handle) ever closed.
#pragma once

#ifndef _WIN32
#error "handle_windows.h is for Windows"
#endif

#include <windows.h>

namespace velmar::base {

template <class Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return h_ != Traits::invalid(); }
  explicit operator bool() const { return valid(); }
  HANDLE get() const { return h_; }
  [[nodiscard]] HANDLE release() {
    HANDLE h = h_;
    h_ = Traits::invalid();
    return h;
  }
  // Closes the handle held (errors ignored) and takes `h`.
  void reset(HANDLE h = Traits::invalid()) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = Traits::invalid();
};

struct NullInvalidHandle {
  static HANDLE invalid() { return nullptr; }
};
struct MinusOneInvalidHandle {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
};

// Process, thread and job handles.
using KernelHandle = UniqueHandle<NullInvalidHandle>;
// Toolhelp snapshots (and file handles outside platform::File).
using SnapshotHandle = UniqueHandle<MinusOneInvalidHandle>;

}  // namespace velmar::base
