// The session's one connection, shared between a client attached to it and
// the short commands run beside it (ls, send, spawn, kill, capture).
//
// The holder serves one connection at a time and gives it to whoever
// connects last; these files in the session directory say who that was, so
// that an attached client whose connection was taken knows whether to come
// back or to leave:
//
// (Each is NAME.INSTANCE.SUFFIX, as every file of a session instance.)
//
//   NAME.lock      a command holds it exclusively from before it connects
//                  until it is done (a short command), or until it has
//                  claimed the session and connected (an attach);
//   NAME.token     the token of the attach that claimed the session last,
//                  replaced by the next attach before it connects;
//   NAME.live      held exclusively by the attached client while it keeps
//                  state that is not yet in the files (the screen, output
//                  of other channels); it writes that state and lets go as
//                  soon as its connection is taken.
//
// A short command waits for NAME.live after it connects, so that what it
// keeps comes after what the client it displaced kept. An attached client
// that lost its connection finds its own token still there (a short command
// took the connection: it waits for NAME.lock and reconnects) or another one
// (another attach took over: it leaves).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/velmar-client/session.h"
#include "internal/base/error.h"
#include "internal/platform/file.h"

namespace velmar::client {

using LockClock = std::chrono::steady_clock;

// DIR/NAME.INSTANCE, the start of the names of an instance's files.
std::string instanceBase(const SessionPaths& paths);
std::string connectionLockPath(const SessionPaths& paths);
std::string attachTokenPath(const SessionPaths& paths);
std::string liveLockPath(const SessionPaths& paths);

// An flock() on a file of the session directory, created (0600) when
// missing unless the caller says the session may have ended meanwhile
// (`create` false: a missing file is an OS error ENOENT).
class FileLock {
 public:
  enum class Mode { shared, exclusive };
  FileLock() = default;

  // Waits for the lock until `deadline`: ErrorKind::timeout when it passes.
  static base::Result<FileLock> take(const std::string& path, Mode mode,
                                     LockClock::time_point deadline, bool create = true);
  // One attempt: nullopt while someone else holds it.
  static base::Result<std::optional<FileLock>> tryTake(const std::string& path, Mode mode,
                                                       bool create = true);

  bool held() const { return file_.valid(); }
  void release() { (void)file_.close(); }

 private:
  explicit FileLock(platform::File file) : file_(std::move(file)) {}
  platform::File file_;
};

// This attach's token in NAME.token.
class AttachToken {
 public:
  AttachToken() = default;
  // Writes a new token in place of the last one; the caller holds NAME.lock.
  static base::Result<AttachToken> claim(const SessionPaths& paths);
  // Whether NAME.token still holds this token.
  bool current() const;
  // Removes NAME.token when it still holds this token; the caller holds NAME.lock.
  void withdraw();

 private:
  std::string path_;
  std::string token_;
};

// Replaces the file at `path` with `data` (mode 0600), written beside and
// renamed into place, so that a reader sees the old or the new whole.
base::Error replaceFile(const std::string& path, std::string_view data);

}  // namespace velmar::client
