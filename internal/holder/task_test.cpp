#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/holder/holder.h"

namespace velmar::holder {
namespace {

using namespace std::chrono_literals;

// A burst of short tasks: each body runs exactly once. (Detached threads of
// the mingw-w64 thread library lost or doubled bodies here, and crashed,
// under Wine.)
TEST(TaskTest, EveryTaskOfABurstRunsOnce) {
  constexpr int count = 3000;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(count);
  auto finished = std::make_shared<WaitGroup>();
  finished->add(count);
  for (int i = 0; i < count; ++i) {
    startTask([runs, finished, i] {
      ++(*runs)[i];
      finished->done();
    });
  }
  ASSERT_TRUE(finished->waitUntil(MonoClock::now() + 60s));
  int wrong = 0;
  for (int i = 0; i < count; ++i)
    wrong += (*runs)[i].load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace velmar::holder
