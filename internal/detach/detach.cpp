#include "internal/detach/detach.h"

namespace velmar::detach {

// The platform part: starts the command with the creation flags already decided.
base::Result<Child> start(Command& command);

bool breakawayPermittedBy(std::optional<std::uint32_t> jobLimitFlags) {
  if (!jobLimitFlags) return true;
  return (*jobLimitFlags & jobLimitBreakawayOk) != 0;
}

bool breakawayPermitted() {
  return breakawayPermittedBy(queryOwnJobLimits());
}

base::Result<Child> Start(Command& command) {
  return Start(command, queryOwnJobLimits);
}

base::Result<Child> Start(Command& command, const JobLimitQuery& queryJobLimits) {
  std::uint32_t flags = command.creationFlags.value_or(0);
  flags |= createNoWindow | createNewProcessGroup;
  if (breakawayPermittedBy(queryJobLimits())) flags |= createBreakawayFromJob;
  command.creationFlags = flags;
  return start(command);
}

}  // namespace velmar::detach
