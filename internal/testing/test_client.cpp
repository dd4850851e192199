#include "internal/testing/test_client.h"

namespace velmar::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

base::Result<std::unique_ptr<TestClient>> TestClient::connect(const std::string& socketPath) {
  auto stream = platform::Stream::connect(socketPath);
  if (!stream) return stream.error();
  return std::make_unique<TestClient>(std::move(stream.value()));
}

TestClient::TestClient(std::shared_ptr<platform::Stream> stream)
    : stream_(std::move(stream)), reader_(*stream_, 65536), frames_(reader_) {}

base::Result<std::size_t> TestClient::ResumableReader::read(char* dst, std::size_t n) {
  if (replayed_ < replay_.size()) {
    const std::size_t got = std::min(n, replay_.size() - replayed_);
    replay_.copy(dst, got, replayed_);
    replayed_ += got;
    taken_.append(dst, got);
    return got;
  }
  auto got = source_.read(dst, n);
  if (got) taken_.append(dst, *got);
  return got;
}

void TestClient::ResumableReader::rewindFrame() {
  taken_.append(replay_, replayed_);
  replay_ = std::move(taken_);
  replayed_ = 0;
  taken_.clear();
}

base::Result<Frame> TestClient::nextFrame() {
  frames_.beginFrame();
  auto frame = holder::ReadFrame(frames_);
  if (!frame && frame.error().is(base::ErrorKind::timeout)) frames_.rewindFrame();
  return frame;
}

base::Error TestClient::send(std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  Bytes bytes;
  holder::appendFrame(bytes, type, channel, payload);
  return stream_->writeAll(bytes);
}

base::Error TestClient::sendRaw(std::string_view bytes) {
  return stream_->writeAll(bytes);
}

base::Error TestClient::hello(std::string_view secret, std::uint32_t channel) {
  holder::Hello doc;
  doc.Secret = Bytes(secret);
  return send(holder::FrameHello, channel, holder::MarshalJSON(doc));
}

base::Result<holder::Welcome> TestClient::greet(std::string_view secret,
                                                std::chrono::milliseconds timeout) {
  if (auto err = hello(secret)) return err.wrap("hello");
  auto frame = readFrame(timeout);
  if (!frame) return frame.error().wrap("read welcome");
  if (frame->Type != holder::FrameWelcome) {
    return base::Error("first frame has type " + std::to_string(frame->Type) + ", not Welcome");
  }
  holder::Welcome welcome;
  if (auto err = holder::DecodeWelcome(frame->Payload, welcome)) return err.wrap("welcome");
  return welcome;
}

base::Result<Frame> TestClient::readFrame(std::chrono::milliseconds timeout) {
  stream_->setReadDeadline(Clock::now() + timeout);
  auto frame = nextFrame();
  stream_->clearReadDeadline();
  return frame;
}

base::Result<std::vector<Frame>> TestClient::readUntil(
    const std::function<bool(const Frame&)>& last, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<Frame> frames;
  stream_->setReadDeadline(deadline);
  for (;;) {
    auto frame = nextFrame();
    if (!frame) {
      stream_->clearReadDeadline();
      return frame.error().wrap("after " + std::to_string(frames.size()) + " frames");
    }
    frames.push_back(std::move(frame.value()));
    if (last(frames.back())) break;
  }
  stream_->clearReadDeadline();
  return frames;
}

base::Result<Bytes> TestClient::readToEnd(std::chrono::milliseconds timeout) {
  stream_->setReadDeadline(Clock::now() + timeout);
  Bytes data;
  char buf[65536];
  for (;;) {
    auto got = frames_.read(buf, sizeof buf);
    if (!got) {
      if (got.error().is(base::ErrorKind::timeout)) {
        stream_->clearReadDeadline();
        return got.error();
      }
      break;  // reset or other failure: the holder is gone from this socket
    }
    if (*got == 0) break;
    data.append(buf, *got);
  }
  stream_->clearReadDeadline();
  return data;
}

std::function<bool(const Frame&)> frameOfType(std::uint8_t type) {
  return [type](const Frame& f) { return f.Type == type; };
}

std::function<bool(const Frame&)> frameOf(std::uint8_t type, std::uint32_t channel) {
  return [type, channel](const Frame& f) { return f.Type == type && f.Channel == channel; };
}

std::string launchDocument(std::string_view secret, const std::string& socketPath,
                           const std::string& endedMarker, std::int64_t maxOrphanSeconds,
                           const holder::ChannelSpec* channel) {
  holder::Launch doc;
  doc.Secret = Bytes(secret);
  doc.Socket = socketPath;
  doc.EndedMarker = endedMarker;
  doc.MaxOrphanSeconds = maxOrphanSeconds;
  if (channel) doc.Channel = *channel;
  return holder::MarshalJSON(doc);
}

std::string frameBytes(std::uint8_t type, std::uint32_t channel, std::string_view payload) {
  holder::Bytes out;
  holder::appendFrame(out, type, channel, payload);
  return out;
}

std::string secretBase64(std::string_view bytes) {
  // The Hello encoder writes the bytes in base64; take them from there.
  holder::Hello h;
  h.Secret = holder::Bytes(bytes);
  const std::string json = holder::MarshalJSON(h);  // {"secret":"..."}
  const auto open = json.find(":\"") + 2;
  return json.substr(open, json.rfind('"') - open);
}

}  // namespace velmar::testing
