// Where sessions live and what the client keeps about each: the runtime
// directory, the session file (socket path and secret), the marker the holder
// creates when it orphans its channels, and the output spool.
//
// The spool keeps terminal output that a command received but did not show
// (ls, send, spawn and kill take the connection over and are replayed the
// buffered output like any client): attach shows it before the holder's own
// replay, so no output is lost by running a command in between.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/holder/protocol.h"

namespace velmar::client {

using holder::Bytes;

inline constexpr std::size_t secretSize = 32;
// Spool bound per channel, the holder's own buffer bound: older output is
// dropped (and a gap recorded) beyond it.
inline constexpr std::size_t maxSpoolBytes = 8388608;

// $XDG_RUNTIME_DIR/velmar when XDG_RUNTIME_DIR is set, else $HOME/.velmar.
// With `create`, makes it (mode 0700) when missing. An existing directory must
// be a real directory owned by this user and closed to others.
base::Result<std::string> runtimeDirectory(bool create);

// Session names become file names: letters, digits, '.', '_', '-', not
// starting with '.', at most 64 bytes.
base::Error checkSessionName(std::string_view name);

struct SessionPaths {
  std::string dir;
  std::string name;
  std::string file;                                // DIR/NAME.session
  std::string socket;                              // DIR/NAME.sock
  std::string marker;                              // DIR/NAME.ended
  std::string spool(std::uint32_t channel) const;  // DIR/NAME.CHANNEL.out
};
SessionPaths sessionPaths(const std::string& dir, const std::string& name);

struct SessionRecord {
  std::string socket;
  Bytes secret;
  bool singleChannel = false;  // started with a program
};

// Creates the file (mode 0600); fails when it exists.
base::Error writeSessionFile(const std::string& path, const SessionRecord& record);
// A missing file is an OS error with ENOENT (Error::osCode).
base::Result<SessionRecord> readSessionFile(const std::string& path);

// Removes the session file, socket, marker and every spool of the session.
void removeSessionFiles(const SessionPaths& paths);

// Names of the sessions in `dir` (files NAME.session), sorted.
std::vector<std::string> listSessions(const std::string& dir);

// secretSize bytes from the operating system's random source.
base::Result<Bytes> newSecret();

// Appends encoded Output and Gap frames to a channel's spool, keeping it
// within maxSpoolBytes (the oldest frames give way to a Gap frame).
base::Error spoolAppend(const std::string& path, std::string_view frames);
// Takes (reads and empties) a channel's spool; empty when there is none.
base::Result<Bytes> spoolTake(const std::string& path);

}  // namespace velmar::client
