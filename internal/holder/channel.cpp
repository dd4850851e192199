#include "internal/holder/state.h"

namespace velmar::holder {
// Registry, requests, output buffer and channel runtime; filled in by the channels work.
}  // namespace velmar::holder
