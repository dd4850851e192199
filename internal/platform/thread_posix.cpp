// POSIX threads with an explicit stack size.
#if defined(_WIN32)
#error "thread_posix.cpp is the POSIX half of thread.h"
#endif

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "internal/platform/thread.h"

namespace velmar::platform {
namespace {

void* runBody(void* arg) {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

base::Error startDetachedThread(std::function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return base::Error::os(rc, "pthread_attr_init");
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, stackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, runBody, owned.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return base::Error::os(rc, "pthread_create");
  (void)owned.release();  // the thread owns it now
  return {};
}

// Not inlined, so that its own frame lies below the caller's, and what it
// releases lies below both.
__attribute__((noinline)) void releaseStackBelow() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0 || low == nullptr) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The real frame, even where locals live elsewhere (a sanitizer's fake
  // stack). Below it, this frame and madvise's need far less than the margin.
  constexpr std::uintptr_t margin = 1024;
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  if (frame < begin + page + margin || frame >= reinterpret_cast<std::uintptr_t>(low) + size)
    return;
  const std::uintptr_t end = (frame - margin) & ~(page - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace velmar::platform
