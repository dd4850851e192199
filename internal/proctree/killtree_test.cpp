#include "internal/proctree/killtree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

namespace velmar::proctree {
namespace {

using ::testing::ElementsAre;

// A hand-made process table: parent ids, creation times, and which
// processes refuse to be queried or terminated.
struct FakeTable {
  std::vector<SnapshotEntry> entries;
  std::map<std::uint32_t, CreationTime> starts;  // absent: lookup fails
  std::set<std::uint32_t> unkillable;
  std::vector<std::uint32_t> killed;
  bool snapshotFails = false;

  void add(std::uint32_t pid, std::uint32_t parent, CreationTime start) {
    entries.push_back({pid, parent});
    starts[pid] = start;
  }

  StartLookup lookup() {
    return [this](std::uint32_t pid) -> base::Result<CreationTime> {
      auto it = starts.find(pid);
      if (it == starts.end()) return base::Error("access denied");
      return it->second;
    };
  }

  ProcessSource source() {
    return {[this]() -> base::Result<std::vector<SnapshotEntry>> {
              if (snapshotFails) return base::Error("no snapshot");
              return entries;
            },
            lookup(),
            [this](std::uint32_t pid) -> base::Error {
              if (unkillable.contains(pid)) return base::Error("terminate " + std::to_string(pid));
              killed.push_back(pid);
              return {};
            }};
  }
};

std::vector<std::uint32_t> pidsOf(const std::vector<KillEntry>& list) {
  std::vector<std::uint32_t> pids;
  pids.reserve(list.size());
  for (const auto& e : list)
    pids.push_back(e.pid);
  return pids;
}

TEST(Descendants, BreadthFirstInSnapshotOrder) {
  FakeTable t;
  t.add(10, 1, 100);
  t.add(20, 10, 110);  // A
  t.add(40, 20, 130);  // C under A
  t.add(30, 10, 120);  // B
  t.add(50, 30, 140);  // D under B
  t.add(99, 1, 50);    // unrelated
  auto list = descendants(10, parentMap(t.entries), t.lookup());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(pidsOf(*list), ElementsAre(10, 20, 30, 40, 50));
  EXPECT_EQ((*list)[2].start, 120);
}

TEST(Descendants, ReusedParentIdIsNotFollowed) {
  FakeTable t;
  t.add(10, 1, 100);
  t.add(20, 10, 90);   // names 10 as parent but is older: an earlier holder of id 10
  t.add(21, 20, 95);   // its child is left alone too
  t.add(30, 10, 100);  // created in the same tick as the root: counts
  auto list = descendants(10, parentMap(t.entries), t.lookup());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(pidsOf(*list), ElementsAre(10, 30));
}

TEST(Descendants, UnreadableEntryHidesItsSubtree) {
  FakeTable t;
  t.add(10, 1, 100);
  t.entries.push_back({20, 10});  // no creation time
  t.add(21, 20, 120);
  t.add(30, 10, 110);
  auto list = descendants(10, parentMap(t.entries), t.lookup());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(pidsOf(*list), ElementsAre(10, 30));
}

TEST(Descendants, CycleThroughReusedIdsEnds) {
  FakeTable t;
  // 10 -> 20 -> 30 -> 10 by parent ids, with non-decreasing times.
  t.add(10, 30, 100);
  t.add(20, 10, 100);
  t.add(30, 20, 100);
  t.add(10, 20, 100);  // a second entry for the root id
  auto list = descendants(10, parentMap(t.entries), t.lookup());
  ASSERT_TRUE(list.ok());
  EXPECT_THAT(pidsOf(*list), ElementsAre(10, 20, 30));
}

TEST(Descendants, RootLookupFailureIsTheError) {
  FakeTable t;
  t.entries.push_back({10, 1});
  auto list = descendants(10, parentMap(t.entries), t.lookup());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text(), "access denied");
}

TEST(KillTree, KillsRootFirstThenTheTree) {
  FakeTable t;
  t.add(10, 1, 100);
  t.add(20, 10, 110);
  t.add(30, 10, 120);
  t.add(40, 20, 130);
  EXPECT_TRUE(KillTree(10, t.source()).ok());
  EXPECT_THAT(t.killed, ElementsAre(10, 20, 30, 40));
}

TEST(KillTree, ErrorsOfTheRootAndOnlyTheRoot) {
  FakeTable t;
  t.add(10, 1, 100);
  t.add(20, 10, 110);
  t.add(30, 20, 120);
  t.add(40, 10, 115);
  t.unkillable = {10, 20};
  base::Error err = KillTree(10, t.source());
  EXPECT_EQ(err.text(), "terminate 10");
  // A descendant that survives still has its children ended.
  EXPECT_THAT(t.killed, ElementsAre(40, 30));

  t.killed.clear();
  t.unkillable = {20};
  EXPECT_TRUE(KillTree(10, t.source()).ok());
}

TEST(KillTree, NothingKilledWhenSnapshotOrRootLookupFails) {
  FakeTable t;
  t.add(10, 1, 100);
  t.add(20, 10, 110);
  t.snapshotFails = true;
  EXPECT_EQ(KillTree(10, t.source()).text(), "no snapshot");
  t.snapshotFails = false;
  t.starts.erase(10);
  EXPECT_EQ(KillTree(10, t.source()).text(), "access denied");
  EXPECT_TRUE(t.killed.empty());
}

}  // namespace
}  // namespace velmar::proctree
