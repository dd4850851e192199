#ifdef _WIN32
#error "killtree_posix.cpp is for POSIX systems"
#endif

#include "internal/proctree/killtree.h"

namespace velmar::proctree {

ProcessSource systemProcessSource() { return {}; }
base::Result<std::int64_t> started(std::uint32_t) { return base::Error("not implemented yet"); }

}  // namespace velmar::proctree
