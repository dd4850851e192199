#include "internal/holder/output_buffer.h"

#include <algorithm>

namespace velmar::holder {

bool OutputBuffer::append(std::string_view bytes) {
  if (finished_) return false;
  produced_ += bytes.size();
  if (bytes.size() >= maxBufferedOutput) {
    // Everything buffered and the front of this append would be trimmed at
    // once: keep only the newest maxBufferedOutput bytes, copying nothing else.
    if (bytes.size() > maxBufferedOutput || size_ > 0) gap_ = true;
    consumed_ += size_ + bytes.size() - maxBufferedOutput;
    chunks_.clear();
    headOffset_ = 0;
    chunks_.emplace_back(bytes.substr(bytes.size() - maxBufferedOutput));
    size_ = maxBufferedOutput;
    return true;
  }
  chunks_.emplace_back(bytes);
  size_ += bytes.size();
  while (size_ > maxBufferedOutput) {
    const std::size_t excess = size_ - maxBufferedOutput;
    const std::size_t oldest = chunks_.front().size() - headOffset_;
    const std::size_t drop = std::min(oldest, excess);
    if (drop == oldest) {
      chunks_.pop_front();
      headOffset_ = 0;
    } else {
      headOffset_ += drop;
    }
    size_ -= drop;
    consumed_ += drop;
    gap_ = true;
  }
  return true;
}

std::size_t OutputBuffer::take(std::size_t limit, Bytes& out) {
  const std::size_t n = std::min(limit, size_);
  std::size_t need = n;
  out.reserve(out.size() + n);
  while (need > 0) {
    Bytes& oldest = chunks_.front();
    const std::size_t avail = oldest.size() - headOffset_;
    const std::size_t part = std::min(avail, need);
    out.append(oldest, headOffset_, part);
    need -= part;
    if (part == avail) {
      chunks_.pop_front();
      headOffset_ = 0;
    } else {
      headOffset_ += part;
    }
  }
  size_ -= n;
  consumed_ += n;
  return n;
}

bool OutputBuffer::takeGap() {
  const bool was = gap_;
  gap_ = false;
  return was;
}

Bytes OutputBuffer::contents() const {
  Bytes all;
  all.reserve(size_);
  std::size_t offset = headOffset_;
  for (const Bytes& chunk : chunks_) {
    all.append(chunk, offset);
    offset = 0;
  }
  return all;
}

bool OutputBuffer::consistent() const {
  if (chunks_.empty() ? headOffset_ != 0 : headOffset_ >= chunks_.front().size()) return false;
  std::size_t held = 0;
  for (const Bytes& chunk : chunks_)
    held += chunk.size();
  return held - headOffset_ == size_ && produced_ == consumed_ + size_;
}

}  // namespace velmar::holder
