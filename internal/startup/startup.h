// velmar-startup: starts the product's main executable in its startup mode,
// detached, with its output appended to log files under the home directory,
// and passes its exit code through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace velmar::startup {

struct Options {
  std::string velmar;  // the main executable, cleaned
  std::string home;    // the home directory, cleaned
};

// Parses -velmar/--velmar and -home/--home (value as "=value" or the next
// argument; parsing stops at the first non-option or after "--"; the last
// value counts), then checks that both are absolute paths and cleans them.
// Uses the C library's getopt state: not for concurrent use.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// The child's environment: `environment` without any VELMAR_HOME or
// VELMAR_DAEMON_EXE entry (keys compared ignoring case), then those two keys.
std::vector<std::string> startupEnvironment(const std::vector<std::string>& environment,
                                            const std::string& velmar, const std::string& home);

struct LaunchResult {
  std::int64_t exitCode = 1;
  base::Error error;
};

// Runs `velmar` with "machines", "startup", "run", "--home", `home` in `home`,
// its output appended to the logs in `home`/machines, and waits for it. A
// non-zero exit of the executable is passed through, not reported as an error.
LaunchResult launch(const std::string& velmar, const std::string& home);

// The whole program: the arguments after the program name; the exit code.
int run(const std::vector<std::string>& args);

// The platform part.
// Creates `path` and its missing parents with permission bits 0700.
base::Error makeDirectories(const std::string& path);
// Opens `path` write-only for appending, creating it with permission bits 0600.
base::Result<platform::File> openLog(const std::string& path);
// Whether `path`, links followed, is a regular file.
bool isRegularFile(const std::string& path);

}  // namespace velmar::startup
