// Windows threads with an explicit stack reservation.
#if !defined(_WIN32)
#error "thread_windows.cpp is the Windows half of thread.h"
#endif

#include <process.h>
#include <windows.h>

#include <memory>

#include "internal/platform/thread.h"

namespace velmar::platform {
namespace {

unsigned __stdcall runBody(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

base::Error startDetachedThread(std::function<void()> body, std::size_t stackSize) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // A refusal may pass: Wine on a busy machine refuses now and then a
  // thread it starts a moment later (with ERROR_INVALID_HANDLE). A few more
  // tries, the last some 250 ms after the first, before it counts.
  constexpr int attempts = 8;
  std::uintptr_t handle = 0;
  for (int attempt = 1;; ++attempt) {
    // _beginthreadex sets up the C runtime for the thread, which CreateThread does not.
    handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stackSize), runBody, owned.get(),
                              STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle != 0) break;
    const DWORD code = ::GetLastError();
    if (attempt == attempts) return base::Error::os(static_cast<int>(code), "_beginthreadex");
    ::Sleep(1u << attempt);
  }
  (void)owned.release();  // the thread owns it now
  ::CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

void releaseStackBelow() {}

}  // namespace velmar::platform
