#include "internal/holder/child.h"

namespace velmar::holder {
// startProcess and the platform-neutral parts of the child layer.
}  // namespace velmar::holder
