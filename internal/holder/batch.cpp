#include "internal/holder/batch.h"

namespace velmar::holder {
// Argument escaping and batch-file command lines.
}  // namespace velmar::holder
