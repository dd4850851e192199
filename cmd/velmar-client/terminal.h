// The user's terminal: raw mode for attach, and its size.
#pragma once

#include <termios.h>

#include <optional>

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
  void restore();

 private:
  int fd_ = -1;
  termios saved_{};
};

}  // namespace velmar::client
