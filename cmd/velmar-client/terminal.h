// The user's terminal: raw mode for attach, its size, and output that never
// blocks the caller.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmar::client {

bool isTerminal(int fd);

struct WindowSize {
  int cols = 0;
  int rows = 0;
};
// The terminal's size, or none when `fd` is no terminal or reports 0 x 0.
std::optional<WindowSize> windowSize(int fd);

// Puts a terminal into raw mode (no echo, no line editing, no signal keys, no
// output processing) and restores its earlier settings when destroyed.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode() { restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  base::Error enter(int fd);
  bool active() const { return fd_ >= 0; }
  // Puts the saved settings back at once (not after the output drains: the
  // terminal may have stopped reading).
  void restore();

 private:
  int fd_ = -1;
  termios saved_{};
};

// Writes to a descriptor (standard output or error) without ever waiting:
// what it does not take now waits here for the next flush(). A terminal or
// pipe is written through a description of its own opened non-blocking, so
// that the shell's own description of it is left as it was.
class Output {
 public:
  explicit Output(int fd);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes what the descriptor takes and keeps the rest.
  void write(std::string_view bytes);
  // Writes what is kept while the descriptor takes it; true once nothing is kept.
  bool flush();
  // Waits (in poll) until everything kept is written or `deadline` passes.
  bool flushUntil(std::chrono::steady_clock::time_point deadline);
  std::size_t pending() const { return pending_.size() - at_; }
  // Takes what is kept, unwritten.
  std::string takePending();
  // The reader went away (or writing failed otherwise): nothing more is written.
  bool failed() const { return failed_; }
  // For poll() with POLLOUT while pending() > 0.
  int fd() const { return fd_; }

 private:
  int fd_;
  bool own_ = false;       // fd_ is a description of our own
  int restoreFlags_ = -1;  // the flags to put back on a shared description
  bool failed_ = false;
  std::string pending_;
  std::size_t at_ = 0;
};

}  // namespace velmar::client
