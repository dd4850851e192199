// Support for the detached-start tests: the test binary re-run as a helper
// child, and running a command with its streams captured.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/detach/detach.h"

namespace velmar::detach::helper {

inline constexpr std::string_view helperFlag = "--detach-helper";

// Helper modes (after the flag): "report" prints one line per fact (arg=,
// env=, cwd=, stdin=, stderr=, plus the platform's), "exit N" exits with N,
// and the platform files add their own.
int runHelper(int argc, char** argv);
// The platform's facts for "report", lines "key=value".
std::vector<std::string> platformFacts();
// All arguments, argument 0 included, in UTF-8.
std::vector<std::string> fullArguments(int argc, char** argv);
// Platform helper modes; returns -1 for a mode it does not know.
int runPlatformHelper(const std::vector<std::string>& args);

// The test binary in helper mode `args`, with the test's environment.
Command helperCommand(std::vector<std::string> args);

struct Captured {
  base::Error error;  // of the start or the wait
  std::int64_t exitCode = -1;
  std::string output;
  std::string errors;
};
// Starts `command` with `input` on its standard input and both output streams
// captured, and waits for it.
Captured runCaptured(Command& command, std::string_view input);

std::string readAll(platform::File& file);
// The rest of every line that starts with `prefix`.
std::vector<std::string> linesWith(const std::string& output, std::string_view prefix);
// `env` without the entries the platform adds on its own (Wine's, on Windows).
std::vector<std::string> withoutHostEntries(std::vector<std::string> env);

}  // namespace velmar::detach::helper
