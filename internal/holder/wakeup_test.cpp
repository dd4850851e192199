#include "internal/holder/wakeup.h"

#include <gtest/gtest.h>

namespace velmar::holder {
namespace {

TEST(SignalSlotTest, PendingSignalAbsorbsPosts) {
  SignalSlot slot;
  for (int i = 0; i < 10; ++i) slot.post();
  EXPECT_TRUE(slot.tryTake());
  EXPECT_FALSE(slot.tryTake());
}

}  // namespace
}  // namespace velmar::holder
