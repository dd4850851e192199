// The commands of velmar-client. Each returns the program's exit code and
// prints its own one-line error.
#pragma once

#include "cmd/velmar-client/options.h"

namespace velmar::client {

int runCommand(const Options& options);

// attach.cpp
int runAttach(const Options& options);
// capture.cpp
int runCapture(const Options& options);

}  // namespace velmar::client
