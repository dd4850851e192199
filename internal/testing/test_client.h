// A client of the holder for tests, benchmarks and tools: connects to the
// holder's socket, greets it, sends frames and reads them with a timeout.
//
// Reads go through one buffered reader. A read that times out in the middle
// of a frame keeps what it had: the next read starts that frame again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/holder/protocol.h"
#include "internal/platform/socket.h"

namespace velmar::testing {

using holder::Bytes;
using holder::Frame;

class TestClient {
 public:
  // Connects to the holder listening at `socketPath`.
  static base::Result<std::unique_ptr<TestClient>> connect(const std::string& socketPath);

  explicit TestClient(std::shared_ptr<platform::Stream> stream);
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Sends one frame.
  base::Error send(std::uint8_t type, std::uint32_t channel, std::string_view payload = {});
  // Sends bytes as they are (partial or malformed frames).
  base::Error sendRaw(std::string_view bytes);
  // Sends a Hello carrying `secret`.
  base::Error hello(std::string_view secret, std::uint32_t channel = 0);
  // Sends a Hello and reads the Welcome that must follow.
  base::Result<holder::Welcome> greet(std::string_view secret, std::chrono::milliseconds timeout);

  // The next frame, waiting at most `timeout`. Errors: ErrorKind::timeout,
  // ErrorKind::endOfStream when the holder closed the connection.
  base::Result<Frame> readFrame(std::chrono::milliseconds timeout);
  // Frames up to and including the first for which `last` answers true,
  // all within `timeout` together.
  base::Result<std::vector<Frame>> readUntil(const std::function<bool(const Frame&)>& last,
                                             std::chrono::milliseconds timeout);
  // Everything the holder sends until it closes the connection, within
  // `timeout` (ErrorKind::timeout when the connection is still open then).
  // A reset connection counts as closed.
  base::Result<Bytes> readToEnd(std::chrono::milliseconds timeout);

  void close() { stream_->close(); }
  platform::Stream& stream() { return *stream_; }

 private:
  // Hands out first what an interrupted frame had taken, then the stream's
  // bytes, and remembers what the frame being read has taken so far.
  class ResumableReader final : public base::ByteReader {
   public:
    explicit ResumableReader(base::ByteReader& source) : source_(source) {}
    base::Result<std::size_t> read(char* dst, std::size_t n) override;
    void beginFrame() { taken_.clear(); }
    // The frame was cut short: what it took comes again first.
    void rewindFrame();

   private:
    base::ByteReader& source_;
    Bytes replay_;
    std::size_t replayed_ = 0;  // of replay_, handed out already
    Bytes taken_;
  };

  // One frame through `frames_`, rewound when the deadline cut it short.
  base::Result<Frame> nextFrame();

  std::shared_ptr<platform::Stream> stream_;
  holder::BufferedReader reader_;
  ResumableReader frames_;
};

// Frame predicates for readUntil.
std::function<bool(const Frame&)> frameOfType(std::uint8_t type);
std::function<bool(const Frame&)> frameOf(std::uint8_t type, std::uint32_t channel);

// The launch document for a holder: secret, socket, marker, orphan limit and
// an optional channel.
std::string launchDocument(std::string_view secret, const std::string& socketPath,
                           const std::string& endedMarker = {}, std::int64_t maxOrphanSeconds = 0,
                           const holder::ChannelSpec* channel = nullptr);

// One encoded frame, for writing raw bytes to a holder.
std::string frameBytes(std::uint8_t type, std::uint32_t channel, std::string_view payload);

// `bytes` in base64 as the Hello document carries a secret, for handshakes
// built by hand.
std::string secretBase64(std::string_view bytes);

}  // namespace velmar::testing
