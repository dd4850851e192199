#include "internal/proctree/killtree.h"

namespace velmar::proctree {

ParentMap parentMap(const std::vector<SnapshotEntry>&) { return {}; }
base::Result<std::vector<KillEntry>> descendants(std::uint32_t, const ParentMap&, const StartLookup&) {
  return base::Error("not implemented yet");
}
base::Error KillTree(std::uint32_t, const ProcessSource&) { return base::Error("not implemented yet"); }

}  // namespace velmar::proctree
