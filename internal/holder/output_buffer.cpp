#include "internal/holder/output_buffer.h"

#include <algorithm>

namespace velmar::holder {

bool OutputBuffer::append(std::string_view bytes) {
  if (finished_) return false;
  if (bytes.empty()) return true;  // no empty chunk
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

// Whole chunks go while they fit into what is still to be removed; the next
// one loses its front part.
void OutputBuffer::removeFront(std::size_t n, Bytes* out) {
  size_ -= n;
  consumed_ += n;
  while (n > 0) {
    Bytes& oldest = chunks_.front();
    const std::size_t avail = oldest.size() - headOffset_;
    const std::size_t part = std::min(avail, n);
    if (out) out->append(oldest, headOffset_, part);
    n -= part;
    if (part == avail) {
      chunks_.pop_front();
      headOffset_ = 0;
    } else {
      headOffset_ += part;
    }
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
