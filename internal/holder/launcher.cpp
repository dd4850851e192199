#include "internal/holder/launcher.h"

#include <cstdio>

namespace velmar::holder {

int runLauncher(const std::vector<std::string>&, platform::File&) {
  std::fputs("holder launcher: not supported yet\n", stderr);
  return 1;
}

}  // namespace velmar::holder
