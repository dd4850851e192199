// For the holder's unit tests: the frames of a batch the writer collected.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

#include "internal/holder/protocol.h"

namespace velmar::holder::testframes {

// Reads frames out of one batch.
class BytesReader final : public base::ByteReader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size());
    std::copy_n(data_.data(), n, dst);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// A frame of a batch in short form: type, channel and payload size.
struct Seen {
  std::uint8_t type;
  std::uint32_t channel;
  std::size_t size;
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << int(s.type) << " ch " << s.channel << " " << s.size << "B}";
}

// The batch's frames in short form, and in full into `full` when given. The
// batch must hold complete frames only.
inline std::vector<Seen> framesOf(const Bytes& batch, std::vector<Frame>* full = nullptr) {
  BytesReader reader(batch);
  std::vector<Seen> seen;
  for (;;) {
    auto f = ReadFrame(reader);
    if (!f) {
      EXPECT_TRUE(f.error().is(base::ErrorKind::endOfStream)) << f.error().text();
      break;
    }
    seen.push_back({f->Type, f->Channel, f->Payload.size()});
    if (full) full->push_back(std::move(f.value()));
  }
  return seen;
}

inline std::vector<Frame> fullFramesOf(const Bytes& batch) {
  std::vector<Frame> frames;
  (void)framesOf(batch, &frames);
  return frames;
}

}  // namespace velmar::holder::testframes
