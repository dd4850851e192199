// Command line of velmar-client: one command word, its operands and options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmar::client {

// Exit codes of velmar-client; the help text lists them.
enum ExitCode : int {
  exitOK = 0,
  exitFailure = 1,        // anything not covered below (I/O, the holder would not start...)
  exitUsage = 2,          // bad arguments
  exitNoSession = 3,      // no session of that name
  exitNotAnswering = 4,   // nothing listens on the session's socket, or no Welcome in time
  exitRefused = 5,        // the holder closed the connection at the handshake (wrong secret)
  exitRequestFailed = 6,  // the holder refused or failed the request (spawn error, no such channel)
};

enum class Verb {
  help,
  version,
  start,
  newSession,
  attach,
  ls,
  capture,
  spawn,
  send,
  kill,
  sessions
};

// No detach key: only signals and --detach-after end an attach.
inline constexpr int noDetachKey = -1;
inline constexpr int defaultDetachKey = 0x1c;  // Ctrl-\ (FS)

// How long a kill waits by default between the hang-up and the kill.
inline constexpr double defaultGraceSeconds = 2;

struct Options {
  Verb verb = Verb::help;
  std::string name;      // session name (or a prefix of one); empty: the only session
  std::string helpVerb;  // help: the command to describe; empty for all

  // start
  std::int64_t orphanSeconds = 0;
  std::string holderPath;  // --holder; empty: $VELMAR_HOLDER, then beside this program

  // start and spawn: PROGRAM ARGS (after "--")
  std::vector<std::string> program;

  // attach
  std::optional<std::uint32_t> channel;  // also send and kill
  int detachKey = defaultDetachKey;
  double detachAfterSeconds = 0;  // 0: no timer
  bool force = false;             // attach even to the session this terminal is in

  // capture
  std::int64_t historyLines = 0;

  // spawn
  bool pipe = false;  // --pipe; default is a terminal channel
  std::string stdoutPath;
  std::string stderrPath;
  bool stdinPipe = false;
  std::int64_t maxOutputBytes = 0;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string dir;
  std::vector<std::string> env;  // K=V overrides

  // send
  std::string text;

  // kill
  bool killAll = false;                       // "all", or no channel given
  double graceSeconds = defaultGraceSeconds;  // 0: kill at once (--now)

  // sessions
  bool clean = false;
};

// Parses the arguments after the program name. Errors are one-line usage
// texts; the caller adds the program name and exits with exitUsage.
base::Result<Options> parseArguments(const std::vector<std::string>& args);

// "^\", "^A", "C-a" or "none" (noDetachKey) to a byte.
base::Result<int> parseDetachKey(const std::string& text);

// How a detach key is written in messages: "Ctrl-\".
std::string describeDetachKey(int key);

// The help text, exit codes included.
std::string helpText();
// The usage, description and options of one command; empty for an unknown one.
std::string commandHelp(const std::string& command);

}  // namespace velmar::client
