// The outbound writer of a connection: other tasks change state under mu and
// kick; the writer collects everything that is due into one batch and writes
// it with one write, holding no lock while it writes.
#include "internal/holder/state.h"

namespace velmar::holder {

std::shared_ptr<conn> newConn(holder& h, std::shared_ptr<platform::Stream> socket,
                              std::int64_t number) {
  return std::make_shared<conn>(h, std::move(socket), number);
}

void conn::queueLocked(Frame frame) {
  control.push_back(std::move(frame));
  kick();
}

void conn::writeLoop() {
  for (;;) {
    signal.wait();
    // Keep collecting until nothing is due, so one wake-up drains everything
    // that became due while the previous batch was written.
    for (;;) {
      holder::Batch batch = h.collect(*this);
      if (batch.done) return;
      if (batch.bytes.empty()) break;
      if (auto err = nc->writeAll(batch.bytes)) {
        // Output taken for the batch is lost, and so is any report of an
        // earlier loss that the batch carried. dropConn records both while
        // it closes the connection, unless the close that made this write
        // fail (a takeover, the reader's drop) has recorded them already.
        h.dropConn(shared_from_this());
        return;
      }
      h.batchWritten(*this);
    }
  }
}

namespace {

// Appends an Output frame with up to outputChunkSize bytes taken from the
// head of the channel's buffer, copied straight into the batch.
void appendOutputChunk(Bytes& batch, channel& ch) {
  const std::size_t at = batch.size();
  batch.resize(at + frameHeaderSize);
  const std::size_t taken = ch.takeOutputLocked(outputChunkSize, batch);
  putHeader(reinterpret_cast<std::uint8_t*>(batch.data() + at), FrameOutput, ch.id,
            static_cast<std::uint32_t>(taken));
}

}  // namespace

holder::Batch holder::collect(struct conn& c) {
  std::lock_guard lock(mu);
  Batch batch;
  if (c.closed || c.detached) {
    // A Welcome that is never written never reported its channels' losses.
    markGapsLocked(c.welcomeGaps);
    c.welcomeGaps.clear();
    batch.done = true;
    return batch;
  }
  const bool detaching = c.detachRequested;
  std::vector<channel*> chans;
  chans.reserve(channels.size());
  for (std::uint32_t id : channelIDsLocked())
    chans.push_back(channels.at(id).get());

  // One allocation for the whole batch: every frame that can be due.
  std::size_t size = 2 * frameHeaderSize;  // CaughtUp, Detached
  for (const Frame& frame : c.control)
    size += frameHeaderSize + frame.Payload.size();
  for (const channel* ch : chans) {
    if (!ch->terminal || ch->bufLen <= 0 || !c.announced.contains(ch->id)) continue;
    const auto buffered = static_cast<std::size_t>(ch->bufLen);
    const std::size_t take = detaching ? buffered : std::min(buffered, outputChunkSize);
    size += take + frameHeaderSize * (2 + take / outputChunkSize);
  }
  batch.bytes.reserve(size);

  for (const Frame& frame : c.control)
    appendFrame(batch.bytes, frame);
  c.control.clear();
  batch.reportedGaps = std::move(c.welcomeGaps);
  c.welcomeGaps.clear();

  for (channel* chp : chans) {
    channel& ch = *chp;
    if (!ch.terminal || !c.announced.contains(ch.id)) continue;
    while (ch.bufLen > 0) {
      if (ch.gap) {
        appendFrame(batch.bytes, FrameGap, ch.id, {});
        ch.gap = false;
      }
      appendOutputChunk(batch.bytes, ch);
      batch.sent.push_back(ch.id);
      if (!detaching) break;
    }
  }
  for (channel* chp : chans) {
    channel& ch = *chp;
    const std::uint32_t id = ch.id;
    if (!ch.exit || !c.announced.contains(id) || c.exitSent.contains(id) || ch.bufLen != 0) {
      continue;
    }
    // No output can follow the Exit, so a loss not yet announced on this
    // connection is announced now, before the report.
    if (ch.gap && ch.terminal) {
      appendFrame(batch.bytes, FrameGap, id, {});
      ch.gap = false;
      batch.reportedGaps.push_back(id);
    }
    appendFrame(batch.bytes, jsonFrame(FrameExit, id, *ch.exit));
    c.exitSent.insert(id);
    ch.exitSent = true;
  }
  if (!c.caughtUpSent) {
    bool caughtUp = true;
    for (const auto& [id, mark] : c.watermark) {
      auto it = channels.find(id);
      if (it != channels.end() && it->second->consumed < mark) {
        caughtUp = false;
        break;
      }
    }
    if (caughtUp) {
      appendFrame(batch.bytes, FrameCaughtUp, 0, {});
      c.caughtUpSent = true;
    }
  }
  if (detaching) {
    appendFrame(batch.bytes, FrameDetached, 0, {});
    c.detached = true;
  }
  c.inFlight = batch.sent;
  c.inFlight.insert(c.inFlight.end(), batch.reportedGaps.begin(), batch.reportedGaps.end());
  return batch;
}

void holder::batchWritten(struct conn& c) {
  std::lock_guard lock(mu);
  c.inFlight.clear();
}

// The losses are recorded before a newer connection can be installed. Were a
// batch's loss recorded only once its failed write returned, a newer
// connection could already have sent the output that follows the lost bytes
// with no Gap frame in front, and the Gap would come later, in the wrong place.
void holder::closeConnLocked(struct conn& c) {
  c.closed = true;
  markGapsLocked(c.welcomeGaps);
  c.welcomeGaps.clear();
  markGapsLocked(c.inFlight);
  c.inFlight.clear();
}

void holder::markGapsLocked(const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids) {
    auto it = channels.find(id);
    if (it != channels.end()) it->second->gap = true;
  }
}

}  // namespace velmar::holder
