#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "internal/holder/holder.h"

namespace velmar::holder {
namespace {

using namespace std::chrono_literals;

// Bursts of short tasks, as a busy holder starts them: each body runs
// exactly once. (Detached threads of the mingw-w64 thread library lost,
// doubled or crashed bodies here under Wine; Wine itself refuses a thread
// now and then on a busy machine, which the start retries.)
TEST(TaskTest, EveryTaskOfABurstRunsOnce) {
  constexpr int bursts = 10;
  constexpr int perBurst = 100;
  auto runs = std::make_shared<std::vector<std::atomic<int>>>(bursts * perBurst);
  for (int burst = 0; burst < bursts; ++burst) {
    auto finished = std::make_shared<WaitGroup>();
    finished->add(perBurst);
    for (int i = burst * perBurst; i < (burst + 1) * perBurst; ++i) {
      startTask([runs, finished, i] {
        ++(*runs)[i];
        finished->done();
      });
    }
    ASSERT_TRUE(finished->waitUntil(MonoClock::now() + 60s)) << "burst " << burst;
  }
  int wrong = 0;
  for (const auto& count : *runs)
    wrong += count.load() != 1;
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace velmar::holder
