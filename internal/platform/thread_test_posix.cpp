// Task threads: a task that waits for long on a shallow stack hands back the
// pages an earlier, deeper call left resident.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <future>
#include <vector>

#include "internal/platform/thread.h"

namespace velmar::platform {
namespace {

constexpr std::size_t deepBytes = 96 * 1024;

// Fills deepBytes of stack below the caller and sums them back.
__attribute__((noinline)) unsigned deepCall(unsigned seed) {
  volatile unsigned char block[deepBytes];  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  for (std::size_t i = 0; i < deepBytes; ++i)
    block[i] = static_cast<unsigned char>(seed + i);
  unsigned sum = 0;
  for (const volatile unsigned char& b : block)
    sum += b;
  return sum;
}

// Resident pages of the calling thread's stack more than `above` bytes
// below the caller's frame.
__attribute__((noinline)) std::size_t residentBelowFrame(std::size_t above) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return SIZE_MAX;
  void* low = nullptr;
  std::size_t size = 0;
  ::pthread_attr_getstack(&attr, &low, &size);
  ::pthread_attr_destroy(&attr);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(low) + page - 1) & ~(page - 1);
  const auto end =
      (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - above) & ~(page - 1);
  std::vector<unsigned char> resident((end - begin) / page);
  if (::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (unsigned char r : resident)
    n += r & 1;
  return n;
}

TEST(ReleaseStackBelow, PagesOfAnEndedDeepCallLeaveAndTheTaskGoesOn) {
  struct Seen {
    std::size_t residentBefore = 0;
    std::size_t residentAfter = 0;
    bool sumsAgree = false;
  };
  std::promise<Seen> done;
  ASSERT_FALSE(startDetachedThread([&done] {
    Seen seen;
    const unsigned first = deepCall(7);
    seen.residentBefore = residentBelowFrame(16384);
    releaseStackBelow();
    seen.residentAfter = residentBelowFrame(16384);
    // The released pages come back, zeroed, when used again.
    seen.sumsAgree = deepCall(7) == first;
    done.set_value(seen);
  }));
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Seen seen = result.get();
  EXPECT_GE(seen.residentBefore, (deepBytes - 32768) / 4096);
  EXPECT_EQ(seen.residentAfter, 0u);
  EXPECT_TRUE(seen.sumsAgree);
}

}  // namespace
}  // namespace velmar::platform
