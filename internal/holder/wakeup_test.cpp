#include "internal/holder/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace velmar::holder {
namespace {

using namespace std::chrono_literals;

// Bound for waits that must succeed; generous so that a slow machine passes.
MonoTime soon() {
  return MonoClock::now() + 20s;
}
// Bound for waits that must time out: long enough to catch a stray wake-up.
MonoTime shortly() {
  return MonoClock::now() + 50ms;
}

TEST(SignalSlotTest, PendingSignalAbsorbsPosts) {
  SignalSlot slot;
  EXPECT_FALSE(slot.tryTake());
  for (int i = 0; i < 10; ++i)
    slot.post();
  EXPECT_TRUE(slot.tryTake());
  EXPECT_FALSE(slot.tryTake());
  EXPECT_FALSE(slot.waitUntil(shortly()));
}

TEST(SignalSlotTest, PostsWhileTheWaiterIsBusyCostOneWakeUp) {
  SignalSlot slot;
  OneShotEvent busy;
  OneShotEvent resume;
  int wakeups = 0;
  std::thread waiter([&] {
    if (!slot.waitUntil(soon())) return;
    ++wakeups;
    busy.set();
    resume.waitUntil(soon());
    while (slot.waitUntil(MonoClock::now() + 100ms))
      ++wakeups;
  });
  slot.post();
  ASSERT_TRUE(busy.waitUntil(soon()));
  for (int i = 0; i < 10; ++i)
    slot.post();
  resume.set();
  waiter.join();
  EXPECT_EQ(wakeups, 2);
}

// A post after the waiter's last look is never lost: the waiter always sees
// the final count, however the posts interleave with its wake-ups.
TEST(SignalSlotTest, NoPostIsLostUnderContention) {
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 2000;
  SignalSlot slot;
  std::mutex mu;
  int produced = 0;
  std::vector<std::thread> posters;
  posters.reserve(kPosters);
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPostsEach; ++i) {
        {
          std::lock_guard lock(mu);
          ++produced;
        }
        slot.post();
      }
    });
  }
  bool sawAll = false;
  const MonoTime deadline = soon();
  while (!sawAll && slot.waitUntil(deadline)) {
    std::lock_guard lock(mu);
    sawAll = produced == kPosters * kPostsEach;
  }
  for (std::thread& t : posters)
    t.join();
  EXPECT_TRUE(sawAll);
}

TEST(OneShotEventTest, ReleasesEveryWaiterAndEveryLaterWait) {
  OneShotEvent event;
  EXPECT_FALSE(event.isSet());
  EXPECT_FALSE(event.waitUntil(shortly()));
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  waiters.reserve(4);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (event.waitUntil(soon())) ++released;
    });
  }
  std::thread blocking([&] {
    event.wait();
    ++released;
  });
  event.set();
  event.set();  // a second set changes nothing
  for (std::thread& t : waiters)
    t.join();
  blocking.join();
  EXPECT_EQ(released.load(), 5);
  EXPECT_TRUE(event.isSet());
  EXPECT_TRUE(event.waitUntil(MonoClock::now()));  // already past: still true
  event.wait();
}

TEST(ExitMailboxTest, FirstCodeWinsUntilTaken) {
  ExitMailbox box;
  EXPECT_EQ(box.tryTake(), std::nullopt);
  EXPECT_EQ(box.waitUntil(shortly()), std::nullopt);
  box.post(0);
  box.post(1);
  box.post(2);
  EXPECT_EQ(box.tryTake(), 0);
  EXPECT_EQ(box.tryTake(), std::nullopt);
  box.post(1);  // taken means empty again
  EXPECT_EQ(box.waitUntil(soon()), 1);
}

// The supervisor takes the code posted first, however many tasks post after
// it at the same time, and nothing of the later posts is left behind.
TEST(ExitMailboxTest, LaterConcurrentPostsAreDropped) {
  ExitMailbox box;
  std::thread first([&] { box.post(7); });
  first.join();
  OneShotEvent start;
  std::vector<std::thread> posters;
  posters.reserve(8);
  for (int code = 0; code < 8; ++code) {
    posters.emplace_back([&, code] {
      start.wait();
      box.post(code);
    });
  }
  start.set();
  for (std::thread& t : posters)
    t.join();
  EXPECT_EQ(box.waitUntil(soon()), 7);
  EXPECT_EQ(box.tryTake(), std::nullopt);
}

TEST(ExitMailboxTest, WaitingSupervisorGetsACodePostedLater) {
  ExitMailbox box;
  std::optional<int> got;
  std::thread supervisor([&] { got = box.waitUntil(soon()); });
  box.post(3);
  supervisor.join();
  EXPECT_EQ(got, 3);
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  WaitGroup group;
  EXPECT_TRUE(group.waitUntil(shortly())) << "nothing to wait for";
  constexpr int kTasks = 3;
  group.add(kTasks);
  EXPECT_FALSE(group.waitUntil(shortly()));
  OneShotEvent go;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  tasks.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      go.wait();
      ++finished;
      group.done();
    });
  }
  go.set();
  EXPECT_TRUE(group.waitUntil(soon()));
  EXPECT_EQ(finished.load(), kTasks);
  group.wait();
  for (std::thread& t : tasks)
    t.join();
}

}  // namespace
}  // namespace velmar::holder
