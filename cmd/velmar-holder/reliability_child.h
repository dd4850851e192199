// The test child program's platform halves (reliability_child_posix.cpp,
// reliability_child_windows.cpp), under the modes of reliability_child.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmar::reliability {

// Runs the mode that args[0] names; the program's exit code.
int runChild(const std::vector<std::string>& args);

// Makes a terminal output pass bytes unchanged (nothing where the system
// renders it anew, as the Windows console does).
void rawOutput();
// Writes all of `n` bytes to the output; false when it failed.
bool writeOutput(const char* p, std::size_t n);
// Reads up to `n` bytes of input; 0 at its end or on a failure.
std::size_t readInput(char* p, std::size_t n);
// Closes the standard input.
void closeInput();
// Closes the standard handles and leaves the terminal.
void leaveTerminal();
// Starts a process of its own that keeps the terminal open and lives on,
// and puts its pid into `pidFile`; false when that failed.
bool startBackground(const std::string& pidFile);
void sleepSeconds(unsigned seconds);
// Replaces the file at `path` with one holding `content`, in one step.
bool replaceFile(const std::string& path, const std::string& content);
[[noreturn]] void liveOn();

}  // namespace velmar::reliability
