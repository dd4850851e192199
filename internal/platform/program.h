// The running program: its arguments, standard streams, executable path,
// environment and the user's home directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace velmar::platform {

// The command-line arguments without the program name, in UTF-8 (on Windows
// taken from the UTF-16 command line, so non-ASCII arguments survive).
std::vector<std::string> programArguments(int argc, char** argv);

// The process's standard input as a File. The caller must release(), not close it.
File standardInput();

// Full path of the running executable.
base::Result<std::string> ownExecutablePath();

// The whole environment, entries "key=value".
std::vector<std::string> environment();

// Writes `text` to standard error as it stands (no newline translation).
void writeStandardError(std::string_view text);

// Puts back the signal dispositions this program relies on, whatever its
// starter left: SIGCHLD at its default, since an ignored SIGCHLD survives
// execve and makes the kernel reap every child before its exit status can be
// collected. First thing in main. Nothing on Windows.
void resetInheritedSignals();

// Makes writes to a pipe or socket whose reader left fail with an error
// instead of ending the process (POSIX: SIGPIPE ignored; nothing on Windows).
void ignoreBrokenPipe();

// Keeps the allocator from giving each new thread a heap of its own: a
// long-running process that starts and ends threads for every connection
// would otherwise keep dozens of mostly empty heaps resident (glibc; nothing
// elsewhere).
void limitAllocatorArenas();

// Hands memory the allocator holds free back to the system (glibc keeps
// freed pages inside its heaps resident; nothing elsewhere). For a moment
// when much was freed, such as the end of a connection.
void releaseFreeMemory();

// The user's home directory: HOME (POSIX) / USERPROFILE (Windows); "" when unknown.
std::string homeDirectory();

}  // namespace velmar::platform
