// The child-process contract test (child_test.cpp) and its platform halves
// (child_test_posix.cpp, child_test_windows.cpp, each with the cases only its
// platform has). Children are the test binary itself, re-run in a helper mode
// ("helper NAME ARGS..."); the platform halves give the helpers what each
// system does its own way, and the test side a view of processes that the
// child layer does not hand out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/holder/child.h"
#include "internal/testing/support.h"

namespace velmar::holder::childtest {

// ---------------------------------------------------------------------------
// Child side.

// Runs the helper mode args[0] with its arguments; the exit code. The shared
// modes:
//   exit N                 exits with N
//   write                  "out\n" on standard output, "err\n" on standard error
//   cat                    copies standard input to standard output, to its end
//   args A...              "N:A\n" for every argument, N its length in bytes
//   report [TOKEN]         "cwd=DIR", "env=ENTRY" for each entry, the platform's
//                          facts, and "leaked=yes|no": whether the handle behind
//                          TOKEN (a LeakProbe's) reached the child
//   touch PATH             creates the file PATH
//   sleep                  waits until killed (ends by itself after 5 minutes)
//   background MODE [wait] starts a grandchild, then prints "grandchild PID" and
//                          exits (or, with "wait", waits until killed). MODE
//                          "stay" keeps it running in the child's job (POSIX:
//                          its session), "done" lets it end first, "leave" lets
//                          it leave the job (POSIX: start a session of its
//                          own); the platforms add their own
//   console                a terminal program: "ready COLSxROWS" (and the
//                          platform's console facts), then for each input line
//                          "size COLSxROWS" for "size", "bye" and an exit with
//                          5 for "exit", "got LINE" for anything else
int runHelper(const std::vector<std::string>& args);

// The platform's part of the child side.
void writeOut(std::string_view text);  // standard output, bytes as they are
void writeErr(std::string_view text);  // standard error, likewise
std::string readInput();               // standard input, to its end
// Lines "key=value" of what the platform checks beyond the shared facts.
std::vector<std::string> platformFacts();
bool leakedInto(const std::string& token);
// Starts the grandchild of "background MODE"; its pid, or -1 for a mode the
// platform does not know.
std::int64_t startGrandchild(const std::string& mode);
// The terminal the helper writes to and reads from.
class HelperConsole {
 public:
  HelperConsole();
  ~HelperConsole();
  HelperConsole(const HelperConsole&) = delete;
  HelperConsole& operator=(const HelperConsole&) = delete;
  bool ok() const;
  std::string size() const;  // "COLSxROWS"
  // Lines of platform facts for the "ready" report; may be empty.
  std::vector<std::string> facts() const;
  void write(std::string_view text);
  // Some input; false at its end.
  bool read(std::string& into);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
// Platform helper modes; -1 for a mode it does not know.
int runPlatformHelper(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// Test side.

std::chrono::milliseconds testTimeout();

// Polls `done` until it holds or the test timeout passed.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + testTimeout();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The full path of this test binary.
std::string selfPath();
// argv that runs this binary in helper mode args[0].
std::vector<std::string> helperArgv(std::vector<std::string> args);

// The rest of every line of `text` that begins with `prefix`.
std::vector<std::string> linesWith(const std::string& text, std::string_view prefix);

// The system's text for "no such file", as start errors end with it.
std::string notFoundText();
// The exit code of a child ended by kill().
std::int64_t killedExitCode();
// Whether a console's output ends when its child exits (POSIX), or only once
// the console is closed (Windows).
bool outputEndsAtExit();
// `env` without the entries the system adds on its own (Windows: SYSTEMROOT
// and, under Wine, Wine's).
std::vector<std::string> withoutSystemEntries(std::vector<std::string> env);

// How many handles (POSIX: file descriptors) this process holds.
std::size_t openHandleCount();
// The helper child of this process that is running or suspended, 0 when there
// is none (each test runs in a process of its own).
std::int64_t onlyHelperChild();
// Whether child `pid` exists but none of its program's code has run yet.
bool heldBeforeItRuns(std::int64_t pid);
// No child of this process is left unreaped (POSIX) or running (Windows).
bool noChildLeft();

// An inheritable handle that the test process holds while it lives; a child
// must not receive it. token() tells the "report" helper where to look.
class LeakProbe {
 public:
  LeakProbe();
  ~LeakProbe();
  LeakProbe(const LeakProbe&) = delete;
  LeakProbe& operator=(const LeakProbe&) = delete;
  std::string token() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A process found by id, watched from the test: a grandchild, or a child
// the layer has not handed out yet. Killed by the destructor if still running.
class Watched {
 public:
  explicit Watched(std::int64_t pid);
  ~Watched();
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  bool running() const;
  // Whether it ended within the test timeout.
  bool ends() const;
  // Its exit code where the system tells it (Windows), once it ended.
  std::optional<std::int64_t> exitCode() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Collects a console's output on a task of its own.
class ConsoleReader {
 public:
  explicit ConsoleReader(PseudoConsole& console);
  // Closes the console and waits (bounded) for the reading task.
  ~ConsoleReader();
  ConsoleReader(const ConsoleReader&) = delete;
  ConsoleReader& operator=(const ConsoleReader&) = delete;

  // The output so far, terminal escape sequences left out.
  std::string text() const;
  bool waitForText(const std::string& want) const;
  bool waitForEnd() const;
  // How the output ended; empty before.
  base::Error end() const;

 private:
  struct State;
  PseudoConsole& console_;
  std::shared_ptr<State> state_;
};

// Output files in a directory of their own, and starts as the channel
// runtime makes them.
class ChildTest : public ::testing::Test {
 protected:
  ChildTest();

  ChannelSpec pipeSpec(std::vector<std::string> args) const;
  ChannelSpec terminalSpec(std::vector<std::string> args, std::int64_t cols = 100,
                           std::int64_t rows = 30) const;
  // Asserts success; nullptr after a failed start.
  std::unique_ptr<process> start(
      const ChannelSpec& spec, const CancelProbe& cancel = [] { return false; });
  // The pid on the "grandchild N" line of the output file, once it is there.
  std::int64_t grandchildPid() const;

  testing::TempDir tmp;
  const std::string dir;
  const std::string out;
  const std::string err;
};

// The spec's start options, then the start, as the channel runtime does it.
base::Result<std::unique_ptr<process>> startSpec(const CancelProbe& cancel,
                                                 const ChannelSpec& spec);

}  // namespace velmar::holder::childtest
