#include "internal/proctree/killtree.h"

#include <unordered_set>

namespace velmar::proctree {

ParentMap parentMap(const std::vector<SnapshotEntry>& snapshot) {
  ParentMap parents;
  for (const SnapshotEntry& e : snapshot)
    parents[e.parentPid].push_back(e.pid);
  return parents;
}

base::Result<std::vector<KillEntry>> descendants(std::uint32_t root, const ParentMap& parents,
                                                 const StartLookup& started) {
  auto rootStart = started(root);
  if (!rootStart) return rootStart.error();

  std::vector<KillEntry> list{{root, *rootStart}};
  std::unordered_set<std::uint32_t> seen{root};
  // The list grows while it is walked: breadth first, parents before children.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto children = parents.find(list[i].pid);
    if (children == parents.end()) continue;
    for (std::uint32_t child : children->second) {
      if (seen.contains(child)) continue;
      auto childStart = started(child);
      if (!childStart) continue;  // gone or not ours to query: nothing below it is found
      // A child older than its parent carries a reused parent id.
      if (list[i].start > *childStart) continue;
      seen.insert(child);
      list.push_back({child, *childStart});
    }
  }
  return list;
}

base::Error KillTree(std::uint32_t root, const ProcessSource& source) {
  auto snapshot = source.snapshot();
  if (!snapshot) return snapshot.error();
  auto list = descendants(root, parentMap(*snapshot), source.started);
  if (!list) return list.error();
  base::Error rootResult;
  for (std::size_t i = 0; i < list->size(); ++i) {
    base::Error err = source.terminate((*list)[i].pid);
    if (i == 0) rootResult = err;
  }
  return rootResult;
}

}  // namespace velmar::proctree
