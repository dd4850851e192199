// Loaded into the holder (LD_PRELOAD) by the fault tests to make system calls
// fail the way a machine at its limits makes them fail:
//   VELMAR_FAULT_ACCEPT_ERRORS=N   the first N accept4 calls fail with EPROTO
//   VELMAR_FAULT_NO_THREADS=PATH   pthread_create fails with EAGAIN while PATH exists
#include <dlfcn.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<int> acceptErrors{-1};

}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (acceptErrors.load() < 0) {
    const char* n = std::getenv("VELMAR_FAULT_ACCEPT_ERRORS");
    int expected = -1;
    acceptErrors.compare_exchange_strong(expected, n ? std::atoi(n) : 0);
  }
  if (acceptErrors.fetch_sub(1) > 0) {
    errno = EPROTO;
    return -1;
  }
  acceptErrors.store(0);
  static const auto real = next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  return real(fd, addr, len, flags);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  const char* flag = std::getenv("VELMAR_FAULT_NO_THREADS");
  if (flag != nullptr && ::access(flag, F_OK) == 0) return EAGAIN;
  static const auto real =
      next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  return real(thread, attr, start, arg);
}
