// The bounded output buffer of one terminal channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>

#include "internal/holder/protocol.h"

namespace velmar::holder {

// The most output a terminal channel keeps for its client.
inline constexpr std::size_t maxBufferedOutput = 8388608;
// The most the writer takes out at a time: the largest Output frame payload.
inline constexpr std::size_t outputChunkSize = 262144;

// A first-in, first-out byte queue holding at most maxBufferedOutput bytes.
//
// The bytes of the stream are numbered from 0 in the order appended:
// produced() counts every byte ever appended, consumed() every byte ever
// removed from the front, taken or dropped, and the buffer holds exactly the
// bytes from consumed() up to produced(), in order (size() = produced() -
// consumed()).
//
// What it drops: an append that takes the buffer above the bound drops the
// oldest bytes, just as many as the bound requires, and the newest
// maxBufferedOutput bytes stay.
//
// How a loss is recorded: a drop sets the gap flag, and so does markLost()
// for bytes taken out and then lost on the way to the client. The flag stays
// set until takeGap() reports it, so each loss reaches the client once, at
// the point in the stream where it happened.
//
// Once finish() is called, appends are ignored: nothing is recorded, not even
// a loss. Taking out goes on until the buffer is empty.
//
// Not synchronised: its owner guards it (a channel's buffer by holder.mu).
class OutputBuffer {
 public:
  // Appends a copy of `bytes` (one chunk), then enforces the bound. False
  // when the buffer is finished and nothing was appended.
  bool append(std::string_view bytes);
  // Removes up to `limit` bytes from the front and appends them to `out`;
  // returns how many were taken.
  std::size_t take(std::size_t limit, Bytes& out);

  // Records that output taken out earlier was lost after all.
  void markLost() { gap_ = true; }
  // Whether a loss is unreported; reporting it clears the flag.
  bool gap() const { return gap_; }
  bool takeGap();

  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t produced() const { return produced_; }
  std::uint64_t consumed() const { return consumed_; }

  // For tests and the fuzz target: a copy of the buffered bytes, oldest
  // first, and the number of chunks they are kept in.
  Bytes contents() const;
  std::size_t chunkCount() const { return chunks_.size(); }
  // Whether the chunks agree with the counters: no empty or overrun front
  // chunk, and size() is what the chunks hold.
  bool consistent() const;

 private:
  // Removes `n` (at most size()) bytes from the front, appending them to
  // `out` unless it is null.
  void removeFront(std::size_t n, Bytes* out);

  std::deque<Bytes> chunks_;    // oldest first; one per append
  std::size_t headOffset_ = 0;  // bytes already removed from the front of chunks_.front()
  std::size_t size_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  bool gap_ = false;
  bool finished_ = false;
};

}  // namespace velmar::holder
