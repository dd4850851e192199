// The bounded output buffer of one terminal channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/holder/protocol.h"

namespace velmar::holder {

// The most output a terminal channel keeps for its client.
inline constexpr std::size_t maxBufferedOutput = 8388608;
// The most the writer takes out at a time: the largest Output frame payload.
inline constexpr std::size_t outputChunkSize = 262144;
// The buffer keeps its bytes in blocks of this size, each filled before the
// next is begun.
inline constexpr std::size_t outputBlockSize = 32768;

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
// Memory: fixed-size blocks, every one full but the newest, so whatever the
// sizes of the appends the buffer holds at most the bound plus two blocks;
// a block is freed as soon as it is emptied, and an empty buffer holds none.
//
// Appending straight from a read: reserve() hands out the free end of the
// newest block, the reader fills it without holding the owner's lock, and
// commit() appends what it read. While a reservation is open nothing else
// may append, and taking out never frees the reserved block.
//
// Not synchronised: its owner guards it (a channel's buffer by holder.mu).
class OutputBuffer {
 public:
  // Appends a copy of `bytes`, then enforces the bound. False when the buffer
  // is finished and nothing was appended.
  bool append(std::string_view bytes);
  // Free space at the end of the buffer to read output into, until commit();
  // empty once the buffer is finished. At most one reservation at a time.
  std::span<char> reserve();
  // Appends the first `n` bytes of the reserved space and closes the
  // reservation, then enforces the bound. False when the buffer was finished
  // meanwhile and nothing was appended.
  bool commit(std::size_t n);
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
  // first, and the number of blocks they are kept in.
  Bytes contents() const;
  std::size_t chunkCount() const { return blocks_.size() - first_; }
  // Whether the blocks agree with the counters: every block full but the
  // newest, none empty unless reserved, and size() is what the blocks hold.
  bool consistent() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;  // outputBlockSize bytes
    std::size_t begin = 0;         // bytes before it were removed
    std::size_t end = 0;           // bytes from it on are free
  };

  // The newest block with free space at its end, begun when there is none.
  Block& tailWithRoom();
  // Enforces the bound after an append of `n` bytes.
  void appended(std::size_t n);
  // Removes `n` (at most size()) bytes from the front, appending them to
  // `out` unless it is null.
  void removeFront(std::size_t n, Bytes* out);
  void popFront();

  // The live blocks are blocks_[first_..]; the emptied ones before first_
  // are dropped from the vector now and then.
  std::vector<Block> blocks_;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t consumed_ = 0;
  bool reserved_ = false;
  bool gap_ = false;
  bool finished_ = false;
};

}  // namespace velmar::holder
