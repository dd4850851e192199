#include <cstdio>

#include "internal/holder/launcher.h"
#include "internal/holder/state.h"

namespace velmar::holder {

int Main(const std::vector<std::string>& args, platform::File& input) {
  if (!args.empty() && args.back() == "launch") {
    return runLauncher(std::vector<std::string>(args.begin(), args.end() - 1), input);
  }
  return runHolder(input);
}

int runHolder(platform::File&) {
  std::fputs("holder: not implemented yet\n", stderr);
  return 2;
}

}  // namespace velmar::holder
