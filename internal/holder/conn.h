// One installed client connection and its outbound writer: other tasks change
// state under the holder's `mu` and kick; the writer task collects everything
// that is due into one batch and writes it with one write, holding no lock
// while it writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "internal/holder/channel.h"
#include "internal/holder/protocol.h"
#include "internal/holder/wakeup.h"
#include "internal/platform/socket.h"

namespace velmar::holder {

// Control frames (answers, the Welcome) queued for one connection: above it,
// its reader stops reading until the writer has taken them.
inline constexpr std::size_t maxQueuedControl = 1048576;

class holder;

// The most output one batch carries while no detach is pending: one full
// Output frame's worth, so a control frame waits behind at most that much.
inline constexpr std::size_t outputBatchLimit = outputChunkSize;

// The registered channels by id, in ascending order.
using ChannelMap = std::map<std::uint32_t, std::shared_ptr<channel>>;

// What the writer sends next on a connection: complete frames in one buffer.
struct OutboundBatch {
  Bytes bytes;
  std::vector<std::uint32_t> sent;  // one id per Output frame, in batch order
  // Channels whose loss this batch reports (Welcome entries, Gap frames
  // without output after them); the loss stands again if the write fails.
  std::vector<std::uint32_t> reportedGaps;
  bool done = false;  // the connection is closed or detached: the writer ends
};

class conn : public std::enable_shared_from_this<conn> {
 public:
  conn(holder& owner, std::shared_ptr<platform::Stream> socket, std::int64_t n)
      : h_(owner), nc_(std::move(socket)), number_(n) {}

  // Fixed before the record is published; read without a lock.
  std::int64_t number() const { return number_; }
  // Closes the socket (null in unit tests), which ends a pending read or write.
  void closeSocket() const;

  // Wakes this connection's writer task; with or without mu.
  void kick() { signal_.post(); }
  // Takes a pending wake-up without waiting (tests).
  bool takeKick() { return signal_.tryTake(); }
  // The writer task's body.
  void writeLoop();

  // --- With holder.mu held.

  // Queues the Welcome as the first frame, its channels (ascending ids)
  // announced, and a watermark for each channel with buffered output. With
  // `startsPending` (accept stopped waiting for them), a channel still
  // starting is announced by its Spawned answer instead.
  void queueWelcomeLocked(Welcome welcome, ChannelMap& channels, bool startsPending = false);
  // Appends a control frame and kicks the writer; dropped once the
  // connection is closed or detached, since nothing more is sent on it.
  void queueLocked(Frame frame);
  // The same without the kick, for a caller that sees to the frame's write.
  void appendControlLocked(Frame frame);
  // More control frames are queued than maxQueuedControl bytes.
  bool controlBackloggedLocked() const { return controlBytes_ > maxQueuedControl; }
  std::size_t queuedControlBytesLocked() const { return controlBytes_; }
  // The channel was listed as starting in this connection's Welcome: its
  // Spawned answer goes to this connection when the start ends.
  bool awaitsSpawnedLocked(std::uint32_t id) const { return awaitingSpawned_.contains(id); }
  // Counts collects that found nothing due (or ended the writer).
  std::uint64_t idleCollectsLocked() const { return idleCollects_; }
  bool writerEndedLocked() const { return writerEnded_; }
  // Whether `id` may be spawned on this connection: above 0, at least
  // welcomeNext and above every id spawned on it before. An id that may is
  // taken, so it cannot be spawned on it again.
  bool claimSpawnIDLocked(std::uint32_t id);
  // The client knows the channel: its output and Exit may be sent.
  void announceLocked(std::uint32_t id) {
    announced_.insert(id);
    awaitingSpawned_.erase(id);
  }
  bool announcedLocked(std::uint32_t id) const { return announced_.contains(id); }
  // The client asked to be sent everything buffered, then nothing more.
  void requestDetachLocked();
  bool closedLocked() const { return closed_; }
  // The Detached frame was collected: nothing follows it.
  bool detachedLocked() const { return detached_; }
  // Marks the connection closed and, in the same critical section, the
  // losses it leaves behind: its unsent Welcome's reports and the batch in
  // flight. On a connection taken over, records what is still in flight.
  void closeLocked(ChannelMap& channels);
  // Closes the connection for a newer one, as closeLocked does, except for
  // a batch being written: that write decides whether it is lost (a write
  // that returned put it where the client still reads it).
  void takeOverLocked(ChannelMap& channels);

  // The next batch (the writer's collect, under mu). `holdOutput`: a channel
  // start is under way, whose answer should not queue behind output, so the
  // batch carries no output unless a detach asks for all of it.
  OutboundBatch collectLocked(ChannelMap& channels, bool holdOutput = false);
  // The writer task's next batch: what a direct write left over, else the
  // next collect; nothing while a direct write is under way (its writer
  // kicks this task when it is done).
  OutboundBatch writerBatchLocked(ChannelMap& channels, bool holdOutput = false);
  // The batch handed out last reached the socket.
  void batchWrittenLocked() {
    inFlight_.clear();
    sender_ = Sender::none;
  }
  // The write of the batch handed out last failed: its output is lost.
  void writeFailedLocked(ChannelMap& channels);

  // A small batch may be written by the task that made it due (a drain),
  // saving the writer task's wake-up: when nothing is being written or left
  // to write and no detach is pending, this reserves the socket for the
  // caller, which then collects, writes what the socket takes without
  // waiting (tryWrite) and reports with directWrittenLocked.
  bool claimDirectWriteLocked();
  // A batch is between its collect and the report of its write.
  bool writingLocked() const { return sender_ != Sender::none; }
  // `rest`: what the socket did not take, which the writer task writes next.
  // True when the writer task is to be kicked.
  bool directWrittenLocked(std::string_view rest);
  // Writes what the socket takes now; no lock held.
  base::Result<std::size_t> tryWrite(std::string_view bytes) const { return nc_->tryWrite(bytes); }

 private:
  void collectOutputLocked(ChannelMap& channels, bool detaching, OutboundBatch& batch);

  // Fixed before the record is published.
  holder& h_;
  const std::shared_ptr<platform::Stream> nc_;  // null in unit tests
  const std::int64_t number_;
  SignalSlot signal_;

  // Guarded by holder.mu.
  std::uint32_t welcomeNext_ = 0;  // the Welcome's nextChannel
  bool closed_ = false;
  bool detachRequested_ = false;
  bool detached_ = false;
  std::vector<Frame> control_;
  std::size_t controlBytes_ = 0;  // frames and payloads in control_
  std::set<std::uint32_t> awaitingSpawned_;
  std::uint64_t idleCollects_ = 0;
  bool writerEnded_ = false;
  std::set<std::uint32_t> announced_;
  std::set<std::uint32_t> exitSent_;
  std::map<std::uint32_t, std::uint64_t> watermark_;
  bool caughtUpSent_ = false;
  std::uint32_t maxSpawn_ = 0;
  // Where the next batch's pass over the channels' output begins.
  std::uint32_t nextOutput_ = 0;
  // Channels whose lost output the queued Welcome reports; the loss is
  // recorded again should the Welcome never be written.
  std::vector<std::uint32_t> welcomeGaps_;
  // Channels whose output or loss report is in the batch being written,
  // until the write returns: closing the connection meanwhile loses them.
  std::vector<std::uint32_t> inFlight_;
  // Who writes a batch now: at most one task at a time, so batches never mix.
  enum class Sender { none, writer, direct };
  Sender sender_ = Sender::none;
  // The writer task found a direct write under way and went back to wait.
  bool writerMissed_ = false;
  // The part of a directly written batch the socket did not take.
  Bytes unsent_;
};

std::shared_ptr<conn> newConn(holder& h, std::shared_ptr<platform::Stream> socket,
                              std::int64_t number);

}  // namespace velmar::holder
