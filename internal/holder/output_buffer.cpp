#include "internal/holder/output_buffer.h"

#include <algorithm>
#include <cstring>

namespace velmar::holder {

bool OutputBuffer::append(std::string_view bytes) {
  if (finished_) return false;
  if (bytes.empty()) return true;  // no empty block
  produced_ += bytes.size();
  // Dropped before the copy, so that the buffer never holds more than the
  // bound plus a block, however large the append.
  if (bytes.size() >= maxBufferedOutput) {
    // Everything buffered and the front of this append would be dropped:
    // only its newest maxBufferedOutput bytes are copied.
    if (bytes.size() > maxBufferedOutput || size_ > 0) gap_ = true;
    consumed_ += bytes.size() - maxBufferedOutput;
    removeFront(size_, nullptr);
    bytes = bytes.substr(bytes.size() - maxBufferedOutput);
  } else if (size_ + bytes.size() > maxBufferedOutput) {
    const std::size_t excess = size_ + bytes.size() - maxBufferedOutput;
    removeFront(excess, nullptr);
    gap_ = true;
  }
  size_ += bytes.size();
  while (!bytes.empty()) {
    Block& tail = tailWithRoom();
    const std::size_t part = std::min(bytes.size(), outputBlockSize - tail.end);
    std::memcpy(tail.data.get() + tail.end, bytes.data(), part);
    tail.end += part;
    bytes.remove_prefix(part);
  }
  return true;
}

std::span<char> OutputBuffer::reserve() {
  if (finished_) return {};
  Block& tail = tailWithRoom();
  reserved_ = true;
  return {tail.data.get() + tail.end, outputBlockSize - tail.end};
}

bool OutputBuffer::commit(std::size_t n) {
  if (!reserved_) return false;
  reserved_ = false;
  Block& tail = blocks_.back();
  if (finished_ || n == 0) {
    // A block begun for the reservation alone holds nothing.
    if (tail.begin == tail.end) {
      blocks_.pop_back();
      if (blocks_.size() == first_) {
        blocks_.clear();
        first_ = 0;
      }
    }
    return !finished_;
  }
  tail.end += n;
  size_ += n;
  produced_ += n;
  if (size_ > maxBufferedOutput) {
    removeFront(size_ - maxBufferedOutput, nullptr);
    gap_ = true;
  }
  return true;
}

std::size_t OutputBuffer::take(std::size_t limit, Bytes& out) {
  const std::size_t n = std::min(limit, size_);
  out.reserve(out.size() + n);
  removeFront(n, &out);
  return n;
}

OutputBuffer::Block& OutputBuffer::tailWithRoom() {
  if (blocks_.size() > first_ && blocks_.back().end < outputBlockSize) return blocks_.back();
  // Emptied blocks leave the vector before it would grow.
  if (first_ > 0 && blocks_.size() == blocks_.capacity()) {
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  return blocks_.emplace_back(Block{std::make_unique_for_overwrite<char[]>(outputBlockSize)});
}

void OutputBuffer::popFront() {
  blocks_[first_].data.reset();
  if (++first_ < blocks_.size()) return;
  // Empty: an idle channel keeps nothing, not even the list of a past burst.
  blocks_.clear();
  if (blocks_.capacity() > 16) blocks_.shrink_to_fit();
  first_ = 0;
}

// Whole blocks go while they fit into what is still to be removed; the next
// one loses its front part.
void OutputBuffer::removeFront(std::size_t n, Bytes* out) {
  size_ -= n;
  consumed_ += n;
  while (n > 0) {
    Block& oldest = blocks_[first_];
    const std::size_t part = std::min(oldest.end - oldest.begin, n);
    if (out) out->append(oldest.data.get() + oldest.begin, part);
    oldest.begin += part;
    n -= part;
    // The block being read into stays, empty, until its commit.
    const bool readInto = reserved_ && first_ + 1 == blocks_.size();
    if (oldest.begin == oldest.end && !readInto) popFront();
  }
}

bool OutputBuffer::takeGap() {
  const bool was = gap_;
  gap_ = false;
  return was;
}

Bytes OutputBuffer::contents() const {
  Bytes all;
  all.reserve(size_);
  for (std::size_t i = first_; i < blocks_.size(); ++i)
    all.append(blocks_[i].data.get() + blocks_[i].begin, blocks_[i].end - blocks_[i].begin);
  return all;
}

bool OutputBuffer::consistent() const {
  if (first_ > blocks_.size() || (first_ > 0 && first_ == blocks_.size())) return false;
  std::size_t held = 0;
  for (std::size_t i = first_; i < blocks_.size(); ++i) {
    const Block& b = blocks_[i];
    const bool newest = i + 1 == blocks_.size();
    if (!b.data || b.begin > b.end || b.end > outputBlockSize) return false;
    if (!newest && b.end != outputBlockSize) return false;
    if (b.begin == b.end && !(newest && reserved_)) return false;
    held += b.end - b.begin;
  }
  return held == size_ && produced_ == consumed_ + size_;
}

}  // namespace velmar::holder
