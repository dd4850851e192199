// Prints the version text this build would report to clients.
#include <cstdio>

#include "internal/buildinfo/version.h"

int main() {
  std::printf("%s\n", velmar::buildinfo::Version().c_str());
  return 0;
}
