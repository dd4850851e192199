// Launcher mode of velmar-holder: re-runs the program detached, in holder mode.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/file.h"

namespace velmar::holder {

// Starts the own executable with `args` (the arguments minus the final
// "launch"), detached, with `input` as its standard input. 0 when it started.
int runLauncher(const std::vector<std::string>& args, platform::File& input);

}  // namespace velmar::holder
