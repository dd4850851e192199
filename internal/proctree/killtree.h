// Killing a process together with every descendant found in a process
// snapshot, root first and breadth first. A process counts as a descendant
// only when it was created at or after the parent it was found through, so
// reused parent ids do not pull in strangers.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"

namespace velmar::proctree {

struct SnapshotEntry {
  std::uint32_t pid = 0;
  std::uint32_t parentPid = 0;
};

// Parent id to the ids naming it as parent, in snapshot order.
using ParentMap = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

// Creation time of a process: 100-ns ticks since 1601-01-01 UTC, the unit
// clients see on every platform. Real values lie far below 2^63, so reading
// them signed or unsigned orders them alike.
using CreationTime = std::uint64_t;
using StartLookup = std::function<base::Result<CreationTime>(std::uint32_t pid)>;

struct KillEntry {
  std::uint32_t pid = 0;
  CreationTime start = 0;
};

ParentMap parentMap(const std::vector<SnapshotEntry>& snapshot);

// The kill list: the root first, then breadth first, each id at most once.
base::Result<std::vector<KillEntry>> descendants(std::uint32_t root, const ParentMap& parents,
                                                 const StartLookup& started);

// Where KillTree gets its processes from; the platform's by default.
struct ProcessSource {
  std::function<base::Result<std::vector<SnapshotEntry>>()> snapshot;
  StartLookup started;
  std::function<base::Error(std::uint32_t pid)> terminate;
};
ProcessSource systemProcessSource();

// Ends root and its descendants; the error is the root's own (snapshot, start
// lookup or termination); failures for descendants are not reported.
base::Error KillTree(std::uint32_t root, const ProcessSource& source = systemProcessSource());

// The platform's creation-time lookup, the one the child layer uses as well.
base::Result<CreationTime> started(std::uint32_t pid);

}  // namespace velmar::proctree
