// The outbound writer of a connection: other tasks change state under mu and
// kick; the writer collects everything that is due into one batch and writes
// it with one write, holding no lock while it writes.
#include "internal/holder/conn.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "internal/holder/holder.h"

namespace velmar::holder {

std::shared_ptr<conn> newConn(holder& h, std::shared_ptr<platform::Stream> socket,
                              std::int64_t number) {
  return std::make_shared<conn>(h, std::move(socket), number);
}

void conn::closeSocket() const {
  if (nc_) nc_->close();
}

void conn::queueLocked(Frame frame) {
  if (closed_ || detached_) return;
  appendControlLocked(std::move(frame));
  kick();
}

void conn::appendControlLocked(Frame frame) {
  if (closed_ || detached_) return;
  controlBytes_ += frameHeaderSize + frame.Payload.size();
  control_.push_back(std::move(frame));
}

void conn::requestDetachLocked() {
  detachRequested_ = true;
  kick();
}

bool conn::claimSpawnIDLocked(std::uint32_t id) {
  if (id == 0 || id < welcomeNext_ || id <= maxSpawn_) return false;
  maxSpawn_ = id;
  return true;
}

void conn::queueWelcomeLocked(Welcome welcome, ChannelMap& channels, bool startsPending) {
  welcomeNext_ = welcome.NextChannel;
  for (auto& [id, ch] : channels) {
    WelcomeChannel entry = ch->welcomeEntryLocked();
    if (entry.Gap) welcomeGaps_.push_back(id);
    welcome.Channels.push_back(std::move(entry));
    if (startsPending && ch->stateLocked() == channelStarting) {
      awaitingSpawned_.insert(id);
      continue;
    }
    announced_.insert(id);
    const OutputBuffer& out = ch->outputLocked();
    if (!out.empty()) watermark_[id] = out.produced();
  }
  queueLocked(jsonFrame(FrameWelcome, 0, welcome));
}

void conn::writeLoop() {
  for (;;) {
    signal_.wait();
    // Keep collecting until nothing is due, so one wake-up drains everything
    // that became due while the previous batch was written.
    for (;;) {
      OutboundBatch batch = h_.collect(*this);
      if (batch.done) return;
      if (batch.bytes.empty()) break;
      if (auto err = nc_->writeAll(batch.bytes)) {
        // Output taken for the batch is lost, and so is any report of an
        // earlier loss that the batch carried, unless the close that made
        // this write fail (the reader's drop) has recorded them already.
        h_.writeFailed(shared_from_this());
        return;
      }
      h_.batchWritten(*this);
    }
  }
}

namespace {

// Appends an Output frame with up to `limit` (at most outputChunkSize) bytes
// taken from the head of the channel's buffer, copied straight into the
// batch; returns how many were taken.
std::size_t appendOutputChunk(Bytes& batch, channel& ch, std::size_t limit) {
  const std::size_t at = batch.size();
  batch.resize(at + frameHeaderSize);
  const std::size_t taken = ch.outputLocked().take(std::min(limit, outputChunkSize), batch);
  putHeader(reinterpret_cast<std::uint8_t*>(batch.data() + at), FrameOutput, ch.id(),
            static_cast<std::uint32_t>(taken));
  return taken;
}

// Sets the loss flag of every listed channel that still exists.
void markLost(ChannelMap& channels, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids) {
    auto it = channels.find(id);
    if (it != channels.end()) it->second->outputLocked().markLost();
  }
}

}  // namespace

OutboundBatch holder::collect(conn& c) {
  std::lock_guard lock(mu_);
  OutboundBatch batch = c.writerBatchLocked(channels_, startsRunning_ > 0);
  // The control queue is empty now, and a flush may wait for this collect.
  room_.notify_all();
  return batch;
}

void holder::batchWritten(conn& c) {
  {
    std::lock_guard lock(mu_);
    c.batchWrittenLocked();
  }
  room_.notify_all();  // a reader that ended may wait for this report
}

OutboundBatch conn::writerBatchLocked(ChannelMap& channels, bool holdOutput) {
  if (!closed_ && !detached_) {
    if (sender_ == Sender::direct) {
      writerMissed_ = true;
      return {};
    }
    if (!unsent_.empty()) {
      OutboundBatch rest;
      rest.bytes = std::move(unsent_);
      unsent_.clear();
      sender_ = Sender::writer;
      return rest;
    }
  }
  OutboundBatch batch = collectLocked(channels, holdOutput);
  if (!batch.bytes.empty()) sender_ = Sender::writer;
  return batch;
}

bool conn::claimDirectWriteLocked() {
  if (!nc_ || closed_ || detached_ || detachRequested_ || sender_ != Sender::none ||
      !unsent_.empty()) {
    return false;
  }
  sender_ = Sender::direct;
  return true;
}

bool conn::directWrittenLocked(std::string_view rest) {
  sender_ = Sender::none;
  if (!rest.empty()) {
    if (closed_) return false;  // the rest is lost, and so recorded by the close
    unsent_.assign(rest);
    return true;
  }
  inFlight_.clear();
  return !closed_ && std::exchange(writerMissed_, false);
}

// The map is ordered by id, so every walk over it below handles the channels
// in ascending id order.
OutboundBatch conn::collectLocked(ChannelMap& channels, bool holdOutput) {
  OutboundBatch batch;
  if (closed_ || detached_) {
    // A Welcome that is never written never reported its channels' losses.
    markLost(channels, welcomeGaps_);
    welcomeGaps_.clear();
    writerEnded_ = true;
    ++idleCollects_;
    batch.done = true;
    return batch;
  }
  const bool detaching = detachRequested_;
  const bool withOutput = detaching || !holdOutput;

  // One allocation for the whole batch: every frame that can be due.
  std::size_t size = 2 * frameHeaderSize;  // CaughtUp, Detached
  for (const Frame& frame : control_)
    size += frameHeaderSize + frame.Payload.size();
  std::size_t outputBudget = detaching ? SIZE_MAX : withOutput ? outputBatchLimit : 0;
  for (const auto& [id, ch] : channels) {
    if (outputBudget == 0) break;
    const std::size_t buffered = ch->outputLocked().size();
    if (!ch->terminal() || buffered == 0 || !announced_.contains(id)) continue;
    const std::size_t take = std::min(buffered, outputBudget);
    outputBudget -= take;
    size += take + frameHeaderSize * (2 + take / outputChunkSize);
    if (outputBudget == 0) break;
  }
  batch.bytes.reserve(size);

  for (const Frame& frame : control_)
    appendFrame(batch.bytes, frame);
  control_.clear();
  controlBytes_ = 0;
  batch.reportedGaps = std::move(welcomeGaps_);
  welcomeGaps_.clear();

  if (withOutput) collectOutputLocked(channels, detaching, batch);
  for (const auto& [id, ch] : channels) {
    const auto& report = ch->exitLocked();
    OutputBuffer& out = ch->outputLocked();
    if (!report || !announced_.contains(id) || exitSent_.contains(id) || !out.empty()) continue;
    // No output can follow the Exit, so a loss not yet announced on this
    // connection is announced now, before the report.
    if (ch->terminal() && out.takeGap()) {
      appendFrame(batch.bytes, FrameGap, id, {});
      batch.reportedGaps.push_back(id);
    }
    appendFrame(batch.bytes, jsonFrame(FrameExit, id, *report));
    exitSent_.insert(id);
    ch->markExitSentLocked();
  }
  if (!caughtUpSent_) {
    const bool caughtUp = std::all_of(watermark_.begin(), watermark_.end(), [&](const auto& mark) {
      auto it = channels.find(mark.first);
      return it == channels.end() || it->second->outputLocked().consumed() >= mark.second;
    });
    if (caughtUp) {
      appendFrame(batch.bytes, FrameCaughtUp, 0, {});
      caughtUpSent_ = true;
    }
  }
  if (detaching) {
    appendFrame(batch.bytes, FrameDetached, 0, {});
    detached_ = true;
  }
  inFlight_ = batch.sent;
  inFlight_.insert(inFlight_.end(), batch.reportedGaps.begin(), batch.reportedGaps.end());
  if (batch.bytes.empty()) ++idleCollects_;
  return batch;
}

// Output for the batch. Without a detach request a batch carries at most
// outputBatchLimit bytes of output, so that control frames queued meanwhile
// (Spawned, Exit, a takeover's Welcome) never wait behind more than one such
// write; the channels take turns, each pass beginning after the channel the
// previous batch served last, so none is starved by the others. A detach
// request empties every buffer in one batch, as the Detached frame must
// follow everything that was buffered.
void conn::collectOutputLocked(ChannelMap& channels, bool detaching, OutboundBatch& batch) {
  if (channels.empty()) return;
  std::size_t budget = detaching ? SIZE_MAX : outputBatchLimit;
  auto it = channels.lower_bound(nextOutput_);
  for (std::size_t visited = 0; visited < channels.size() && budget > 0; ++visited, ++it) {
    if (it == channels.end()) it = channels.begin();
    const auto& [id, ch] = *it;
    if (!ch->terminal() || !announced_.contains(id)) continue;
    OutputBuffer& out = ch->outputLocked();
    if (out.empty()) continue;
    while (!out.empty() && budget > 0) {
      if (out.takeGap()) appendFrame(batch.bytes, FrameGap, id, {});
      budget -= appendOutputChunk(batch.bytes, *ch, budget);
      batch.sent.push_back(id);
      if (!detaching) break;
    }
    nextOutput_ = id + 1;  // 0 after the highest id: the next pass starts at the lowest
  }
}

// The losses are recorded before a newer connection can be installed. Were a
// batch's loss recorded only once its failed write returned, a newer
// connection could already have sent the output that follows the lost bytes
// with no Gap frame in front, and the Gap would come later, in the wrong place.
void conn::closeLocked(ChannelMap& channels) {
  takeOverLocked(channels);
  markLost(channels, inFlight_);
  inFlight_.clear();
}

void conn::takeOverLocked(ChannelMap& channels) {
  closed_ = true;
  unsent_.clear();   // its output is in inFlight_
  control_.clear();  // never sent
  controlBytes_ = 0;
  markLost(channels, welcomeGaps_);
  welcomeGaps_.clear();
  if (!writingLocked()) {
    markLost(channels, inFlight_);
    inFlight_.clear();
  }
}

void conn::writeFailedLocked(ChannelMap& channels) {
  markLost(channels, inFlight_);
  inFlight_.clear();
  sender_ = Sender::none;
}

}  // namespace velmar::holder
