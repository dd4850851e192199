// velmar-holder: keeps channels (child processes) alive for a client that may
// disconnect and come back. A trailing "launch" re-runs it detached.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/holder/holder.h"
#include "internal/platform/file.h"
#include "internal/platform/program.h"

int main(int argc, char** argv) {
  velmar::platform::resetInheritedSignals();
  std::vector<std::string> args = velmar::platform::programArguments(argc, argv);
  velmar::platform::File input = velmar::platform::standardInput();
  int code = velmar::holder::Main(args, input);
  (void)input.release();  // standard input belongs to the process
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks may still run: end the process without running static destructors under them.
  std::_Exit(code);
}
