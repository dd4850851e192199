// velmar-startup: starts the product's main executable at log-on, detached,
// with its output in log files, and ends with its exit code.
#include <cstdio>
#include <cstdlib>

#include "internal/platform/program.h"
#include "internal/startup/startup.h"

int main(int argc, char** argv) {
  velmar::platform::resetInheritedSignals();
  int code = velmar::startup::run(velmar::platform::programArguments(argc, argv));
  std::fflush(stderr);
  return code;
}
