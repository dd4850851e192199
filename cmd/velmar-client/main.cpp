// velmar-client: starts holders and attaches to their terminal channels, so
// that a person can keep programs running across disconnects.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/velmar-client/commands.h"
#include "cmd/velmar-client/options.h"
#include "internal/platform/program.h"

int main(int argc, char** argv) {
  using namespace velmar::client;
  // A starter that ignores SIGCHLD would make the launcher's exit status
  // unreadable; dispositions inherited from it are put back first.
  velmar::platform::resetInheritedSignals();
  // A holder or reader that went away, or a file size limit met while keeping
  // output, is an error to report, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  auto options = parseArguments(velmar::platform::programArguments(argc, argv));
  if (!options) {
    std::fprintf(stderr, "velmar-client: %s\n", options.error().text().c_str());
    return exitUsage;
  }
  int code = runCommand(*options);
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}
