// The POSIX pseudo console: the master side of a pseudo-terminal pair.
// Included only by _posix.cpp files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/holder/child.h"
#include "internal/platform/file.h"

namespace velmar::holder {

// Reads, writes and resizes through the master. The master is non-blocking
// and every wait polls it beside a wake-up pipe, so close() from another task
// makes a blocked read or write return; the master itself is closed by the
// last task to leave it, never under a task still using its number.
class PtyConsole final : public PseudoConsole {
 public:
  explicit PtyConsole(platform::File master, platform::Pipe wake);
  ~PtyConsole() override = default;

  // Output; the end of the stream (every slave end closed, EIO) is an error
  // of kind endOfStream, a closed console one of kind closed.
  base::Result<std::size_t> read(char* dst, std::size_t n) override;
  base::Error waitReadable() override;
  base::Error write(std::string_view data) override;
  base::Result<std::size_t> tryWrite(std::string_view data) override;
  platform::File* inputPipe() override { return nullptr; }
  base::Error resize(std::int64_t cols, std::int64_t rows) override;
  base::Error close() override;

 private:
  // Registers a user of the master; false once the console is closed.
  bool enter();
  void leave();
  // Waits until the master is ready for `events` or the console is closed.
  base::Error waitReady(short events);

  // A first read of at least this much is followed by more reads while
  // output keeps coming.
  static constexpr std::size_t fillAfter = 512;
  std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
  platform::File master_;
  platform::Pipe wake_;
};

// A pseudo-terminal pair of the given size: the master for the holder, and
// the name of the slave, which the child opens as its controlling terminal.
// The master is close-on-exec and never a controlling terminal of the holder.
struct PtyPair {
  std::unique_ptr<PtyConsole> console;
  std::string slaveName;
};
base::Result<PtyPair> openPty(std::int64_t cols, std::int64_t rows);

}  // namespace velmar::holder
