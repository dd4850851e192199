// POSIX threads with an explicit stack size.
#if defined(_WIN32)
#error "thread_posix.cpp is the POSIX half of thread.h"
#endif

#include <pthread.h>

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

}  // namespace velmar::platform
