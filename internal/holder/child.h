// Child processes of channels: starting a pipe or terminal child suspended,
// adopting it (creation time, job, cancel check, resume), and waiting for,
// killing and releasing it.
//
// The platform halves live in child_posix.cpp and child_windows.cpp; this
// header holds no OS types. A process record never kills in its destructor:
// killing is the explicit kill(); the destructor only closes what is left
// (the same as release() plus the console and pipe ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/holder/protocol.h"
#include "internal/holder/wakeup.h"
#include "internal/platform/file.h"

namespace velmar::holder {

// Answers true when a kill arrived while the channel was starting. Asked once,
// after the child exists and before it is resumed.
using CancelProbe = std::function<bool()>;

// The pseudo console of a terminal child: a pseudo-terminal master on POSIX,
// a ConPTY with its two pipes on Windows.
class PseudoConsole {
 public:
  virtual ~PseudoConsole() = default;
  // Output of the console; 0 bytes without an error may happen and means
  // nothing. After close() (from any task) a blocked read fails.
  virtual base::Result<std::size_t> read(char* dst, std::size_t n) = 0;
  // Waits until read() has output (or an error) to return, without taking
  // any; fails once the console is closed. Where the console cannot tell,
  // returns at once and read() waits instead.
  virtual base::Error waitReadable() { return {}; }
  // Input for the console.
  virtual base::Error write(std::string_view data) = 0;
  // As much of the input as the console takes without waiting; how much that
  // was. A console that cannot tell takes none of it here.
  virtual base::Result<std::size_t> tryWrite(std::string_view data) {
    (void)data;
    return std::size_t{0};
  }
  // The console's input pipe when it is exposed as a file, else nullptr.
  virtual platform::File* inputPipe() = 0;
  virtual base::Error resize(std::int64_t cols, std::int64_t rows) = 0;
  // Idempotent; may block on Windows while output is unread.
  virtual base::Error close() = 0;
};

// The operating-system part of a process record; defined by each platform.
struct sysProcess;
struct sysProcessDeleter {
  void operator()(sysProcess* sys) const;
};

struct process {
  std::int64_t pid = 0;
  std::uint64_t pidStart = 0;
  std::unique_ptr<PseudoConsole> pty;  // terminal children only
  bool conpty = false;
  // The holder's write end of a pipe child's stdin pipe ("stdin" is a C macro).
  std::unique_ptr<platform::File> stdinPipe;
  // Read handles on a pipe child's output files: stdout first, stderr second.
  std::vector<platform::File> readers;
  std::unique_ptr<sysProcess, sysProcessDeleter> sys;

  // Blocks until the child exits; its exit code (0..4294967295), -1 when none
  // could be obtained.
  std::int64_t wait();
  // Ends the child and its descendants without waiting (job, then tree, then
  // the child itself).
  void kill();
  // Asks the child to end, without waiting and without forcing it: a
  // terminal child is hung up as when its terminal closes, a pipe child is
  // asked to terminate. What each platform sends is in docs/protocol.md
  // (Kill); kill() ends whatever is left.
  void hangUp();
  // Whether processes started by the child outlived it (asked after wait()).
  bool descendants();
  // Lets go what the start left behind once it is answered, on the starting
  // task (whose thread ends soon, taking its allocator cache along; freed by
  // the waiter, it would stay in that long-waiting thread's cache).
  void settleStart();
  // Closes the process and job handles; a second call does nothing.
  void release();
  // Sum of the current sizes of the output files, through the readers.
  std::int64_t outputSize() const;

  // Starts the console closer and waits until `drained` is set or `limit` passed.
  // The closer holds `owner` (the record's owner) until the close returns.
  void finishTerminal(const OneShotEvent& drained, std::chrono::milliseconds limit,
                      std::shared_ptr<const void> owner = nullptr);
  // Closes the pseudo console; the result is ignored.
  void closeTerminal();
};

// What kind of child a channel runs.
enum class ChildKind { pipe, terminal };

// A terminal size: columns first, rows second; 0 x 0 for a pipe channel.
using TerminalSize = std::pair<std::int64_t, std::int64_t>;
inline constexpr TerminalSize defaultTerminalSize{80, 24};

// The size a terminal child starts with: the asked one, or the default 80 x 24
// when either value is 0 or less (both are replaced then).
TerminalSize terminalSize(std::int64_t cols, std::int64_t rows);

// How the child layer starts a child; made from a channel spec by
// startOptions, which has checked it.
struct StartOptions {
  ChildKind kind = ChildKind::pipe;
  std::vector<std::string> argv;  // argv[0] is the program's absolute path
  std::string dir;                // "": the holder's working directory
  std::vector<std::string> env;   // the child's whole environment
  // Pipe children: standard input a pipe from the holder (else the null
  // device), and the existing files that take standard output and error.
  bool stdinPipe = false;
  std::string stdoutPath;
  std::string stderrPath;
  TerminalSize size = defaultTerminalSize;  // terminal children
};

// The start options of a channel spec, or the start error of the first check
// it fails, in this order: argv, its program path, the kind, then for a pipe
// the stdin mode and both output paths.
base::Result<StartOptions> startOptions(const ChannelSpec& spec);

// Starts the child, adopted and resumed. On failure no child is left running
// and no handle of this start is left open.
base::Result<std::unique_ptr<process>> startProcess(const CancelProbe& cancel,
                                                    const StartOptions& options);

// Makes the pseudo console of the next terminal start ready ahead of it, off
// the path of a start being answered: one pseudo-terminal pair kept open on
// POSIX; nothing on Windows, where a pseudo console is made for its process.
void prepareNextTerminal();

// Platform halves of startProcess.
base::Result<std::unique_ptr<process>> startPipe(const CancelProbe& cancel,
                                                 const StartOptions& options);
base::Result<std::unique_ptr<process>> startTerminal(const CancelProbe& cancel,
                                                     const StartOptions& options);

// The two handles on one existing output file of a pipe child: the write
// handle appends and is given to the child, the read handle stays with the
// holder for outputSize. The file is never created (platform half).
struct outputFile {
  platform::File write;
  platform::File read;
};
base::Result<outputFile> openOutput(const std::string& path);

// What every pipe start does first: opens the stdout file, then the stderr file.
struct pipeOutputs {
  outputFile out;
  outputFile err;
};
base::Result<pipeOutputs> openPipeOutputs(const StartOptions& options);

// Closes every valid file of the list, ignoring errors.
void closeAll(std::vector<platform::File>& files);

// Whether a direct child of `pid` created at or after `start` is running.
bool hasChildren(std::int64_t pid, std::uint64_t start);

// Creation time of a process as 100-ns ticks since 1601-01-01 UTC.
base::Result<std::uint64_t> processStart(std::int64_t pid);
// The holder's own process id.
std::int64_t currentProcessId();

}  // namespace velmar::holder
