// Starting a holder, and preparing what its channels run: the program's
// absolute path and the environment (the holder gives a channel exactly the
// environment in its spec, nothing of its own).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmar::client {

// The absolute path of `program`: a name with a '/' is taken relative to
// `cwd`; a bare name is looked up in the directories of `path` (an empty
// entry is `cwd`), taking the first regular file that is executable.
base::Result<std::string> resolveProgram(const std::string& program, const std::string& path,
                                         const std::string& cwd);

// `name` relative to `cwd` when it is not absolute, cleaned.
std::string absolutePath(const std::string& name, const std::string& cwd);

// The velmar-holder to start: `option` when given, else $VELMAR_HOLDER, else
// velmar-holder beside this program (or in the build tree's sibling folder).
base::Result<std::string> findHolder(const std::string& option);

// `base` with the KEY=VALUE entries of `overrides` in place of the entries of
// the same key; with `terminal`, TERM is set (xterm-256color) when missing.
std::vector<std::string> channelEnvironment(const std::vector<std::string>& base,
                                            const std::vector<std::string>& overrides,
                                            bool terminal);

// Runs `holder launch` with `document` on its standard input and waits for
// the launcher to exit (it leaves a detached holder behind).
base::Error launchHolder(const std::string& holder, const std::string& document,
                         std::chrono::steady_clock::time_point deadline);

// The current directory.
base::Result<std::string> currentDirectory();

}  // namespace velmar::client
