#include "internal/holder/state.h"

namespace velmar::holder {
// The outbound writer; filled in by the holder-core work.
}  // namespace velmar::holder
