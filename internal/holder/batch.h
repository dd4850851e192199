// The command-interpreter line that runs a .bat or .cmd file with its
// arguments intact, or the refusal of arguments the interpreter would change.
// Pure functions on top of the standard escaping, built and tested on every
// platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmar::holder {

struct BatchCommand {
  std::string program;      // full path of cmd.exe; empty when argv[0] is no batch file
  std::string commandLine;  // the interpreter line; empty likewise
};

// The Windows system directory, e.g. C:\Windows\system32.
using SystemDirectory = std::function<base::Result<std::string>()>;

// argv[0] must be the file that is actually started, after any completion of
// its name: whether it is a batch file is read from its extension.
base::Result<BatchCommand> batchLaunch(const std::vector<std::string>& argv,
                                       const SystemDirectory& systemDirectory);

}  // namespace velmar::holder
