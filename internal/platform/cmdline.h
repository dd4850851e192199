// Windows command lines: the standard escaping of one argument (undone by
// CommandLineToArgvW and the C runtime) and the command lines composed from
// an argument list. Pure functions, built and tested on every platform; the
// process starts of the child layer and of the detached start use them, and
// the batch-file lines of the holder build on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmar::platform {

// The standard escaping of one argument: "" for an empty one, unchanged
// without blanks, tabs, quotes and backslashes; otherwise quotes escaped with
// the backslash runs before them doubled, and enclosed in double quotes only
// when it holds a blank or a tab.
std::string escapeArg(std::string_view arg);

// Every element, the program included, escaped and joined by single blanks.
std::string composeCommandLine(const std::vector<std::string>& argv);

// The line a pseudo console spawn composes: the program name as it is, or in
// double quotes (with its own quotes left out) when it is empty, holds a blank
// or a control character, or begins with a quote; then every further
// argument escaped, each after one blank. Empty for an empty list.
std::string composeConsoleCommandLine(const std::vector<std::string>& argv);

}  // namespace velmar::platform
