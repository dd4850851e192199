#ifndef _WIN32
#error "killtree_windows.cpp is for Windows"
#endif

#include "internal/proctree/killtree.h"

namespace velmar::proctree {

ProcessSource systemProcessSource() {
  return {};
}
base::Result<std::int64_t> started(std::uint32_t) {
  return base::Error("not implemented yet");
}

}  // namespace velmar::proctree
