// Launcher mode of velmar-holder: re-runs the program detached, in holder mode.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/file.h"

namespace velmar::holder {

// Starts the own executable with `args` (the arguments minus the final
// "launch"), detached, with the same environment, the user's home directory
// as working directory and `input` as its standard input, unread. Returns 0
// once the copy started, 1 after a "holder launcher:" line on standard error.
int runLauncher(const std::vector<std::string>& args, platform::File& input);

}  // namespace velmar::holder
