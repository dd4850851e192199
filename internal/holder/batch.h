// Command lines for Windows programs: the standard argument escaping, and the
// command-interpreter line that runs a .bat or .cmd file with its arguments
// intact (or refuses arguments the interpreter would change). Pure functions,
// built and tested on every platform.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmar::holder {

// The standard escaping of one argument, undone by CommandLineToArgvW.
std::string escapeArg(std::string_view arg);

// Every element escaped and joined by single blanks.
std::string composeCommandLine(const std::vector<std::string>& argv);

struct BatchCommand {
  std::string program;      // full path of cmd.exe; empty when argv[0] is no batch file
  std::string commandLine;  // the interpreter line; empty likewise
};

// The Windows system directory, e.g. C:\Windows\system32.
using SystemDirectory = std::function<base::Result<std::string>()>;

base::Result<BatchCommand> batchLaunch(const std::vector<std::string>& argv,
                                       const SystemDirectory& systemDirectory);

}  // namespace velmar::holder
