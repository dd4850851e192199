// One registered channel: its spec, its state from start to end, its output
// buffer and input queue, and its process record.
//
// Locks: the holder's `mu` guards what the ...Locked methods touch; the
// channel's own `procMu` guards the process record while it may be killed,
// resized or released. The two are never held together (holder.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/holder/child.h"
#include "internal/holder/output_buffer.h"
#include "internal/holder/protocol.h"
#include "internal/holder/wakeup.h"

namespace velmar::holder {

// Input queued for a child: above it, the client's socket is not read until
// the child has taken some.
inline constexpr std::size_t maxQueuedInput = 8388608;
// The longest start error kept, as JSON text, whatever bytes it holds.
// (Room for the few quoted values of a start error, each cut where it is quoted.)
inline constexpr std::size_t maxStartErrorBytes = 8192;

inline const std::string killReasonKill = "kill";
inline const std::string killReasonOutputLimit = "output-limit";

enum channelState : int {
  channelStarting = 0,
  channelRunning = 1,
  channelEnded = 2,
};

class holder;

class channel {
 public:
  channel(holder& owner, std::uint32_t channelID, ChannelSpec channelSpec);

  // Fixed at registration; read without a lock.
  holder& owner() const { return h_; }
  std::uint32_t id() const { return id_; }
  const ChannelSpec& spec() const { return spec_; }
  bool terminal() const { return terminal_; }
  // The size the pseudo console is created with.
  TerminalSize startSize() const { return startSize_; }
  // Set once the terminal drain has ended.
  OneShotEvent& drained() { return drained_; }
  // Set once the channel reached channelEnded.
  OneShotEvent& ended() { return ended_; }

  // --- With holder.mu held.

  channelState stateLocked() const { return state_; }
  // A kill arrived while the channel was starting.
  bool cancelRequestedLocked() const { return cancel_; }
  // The first kill reason recorded; empty when not killed.
  const std::string& killedLocked() const { return killed_; }
  const std::string& startErrLocked() const { return startErr_; }
  TerminalSize sizeLocked() const { return size_; }
  const std::optional<Exit>& exitLocked() const { return exit_; }
  // An Exit frame for the channel was queued on some connection.
  bool exitSentLocked() const { return exitSent_; }
  void markExitSentLocked() { exitSent_ = true; }
  // Terminal output not yet sent, and its loss record.
  OutputBuffer& outputLocked() { return output_; }
  const OutputBuffer& outputLocked() const { return output_; }

  // The answer to the Spawn that started the channel: its pid or its start error.
  Spawned spawnedLocked() const;
  // The channel's Welcome entry; a loss it reports is no longer pending.
  WelcomeChannel welcomeEntryLocked();

  // The start succeeded: the channel runs `proc`. Returns whether a kill
  // arrived meanwhile.
  bool markRunningLocked(const process& proc);
  // Ends a channel that never ran: the start error and an Exit with code -1.
  void failLocked(const base::Error& err);
  // Publishes the channel's end: no more output, channelEnded, the report.
  void endLocked(Exit report);
  // Records a kill; the first reason stays. Returns the state the kill met,
  // and for a starting channel asks its start to cancel.
  channelState noteKillLocked(const std::string& reason);
  // Stores a new terminal size; false (and nothing stored) for a pipe
  // channel or one that ended.
  bool resizeLocked(TerminalSize size);

  // Input for the child, oldest first. Queued input wakes the input writer;
  // once the input side is closed, input is dropped.
  void queueInputLocked(Bytes bytes);
  // Queues without waking the input writer; false when the input is closed.
  bool pushInputLocked(Bytes bytes);
  void closeInputLocked();
  bool inputClosedLocked() const { return inputClosed_; }
  // More input is queued than maxQueuedInput.
  bool inputBackloggedLocked() const { return queuedInput_ > maxQueuedInput; }
  const std::list<Bytes>& pendingInputLocked() const { return input_; }
  // Waits (releasing `lock` on holder.mu meanwhile) for input or the close of
  // the input side; the oldest input, or nothing once closed. The input
  // taken is being written until inputWrittenLocked.
  std::optional<Bytes> waitInputLocked(std::unique_lock<std::mutex>& lock);
  void inputWrittenLocked() { inputBusy_ = false; }
  // For input that may go to the console at once: true when the channel runs
  // in a console with nothing queued and nothing being written. The caller
  // then writes what the console takes without waiting, and hands the rest
  // (or the failure) to endDirectInputLocked.
  bool claimDirectInputLocked();
  // Queues what the direct write left, ahead of input queued meanwhile, or
  // closes the input side when the write failed. True when the input writer
  // has input to write now.
  bool endDirectInputLocked(std::string_view rest, bool failed);
  // Wakes the input writer; with or without mu.
  void wakeInputWriter() { inputCond_.notify_all(); }
  // Starts the input writer with the first input queued from now on (at once
  // when input is waiting), unless the input side is closed.
  void startInputWriterOnInputLocked(std::function<void()> start);

  // --- The process record.

  // Publishes the started child; once, before the channel runs.
  void setProcess(std::unique_ptr<process> started);
  // The child; set before any of the channel's own tasks starts, so they read
  // it without a lock.
  process& proc() const { return *proc_; }
  // Kills the child's tree unless it has exited and its handles are released.
  void killProcess();
  // Hangs the child up (process::hangUp) under the same condition.
  void hangUpProcess();
  // Resizes the child's pseudo console unless the child has exited.
  void resizeConsole(TerminalSize size);
  // The child has exited: its handles are released; from now on no kill or
  // resize reaches it.
  void releaseProcess();

 private:
  // Starts the input writer if it waits for the first input.
  void startInputWriterLocked();

  // Fixed at registration.
  holder& h_;
  const std::uint32_t id_;
  const ChannelSpec spec_;
  const bool terminal_;
  TerminalSize startSize_{0, 0};
  std::condition_variable inputCond_;  // bound to holder.mu
  OneShotEvent drained_;
  OneShotEvent ended_;

  // Guarded by holder.mu.
  channelState state_ = channelStarting;
  bool cancel_ = false;
  std::string killed_;
  std::string startErr_;
  std::int64_t pid_ = 0;
  std::uint64_t pidStart_ = 0;
  bool conpty_ = false;
  TerminalSize size_{0, 0};
  OutputBuffer output_;
  std::optional<Exit> exit_;
  bool exitSent_ = false;
  // A list: an empty deque holds a block already, and most channels are
  // never typed into.
  std::list<Bytes> input_;
  std::size_t queuedInput_ = 0;  // bytes in input_
  bool inputClosed_ = false;
  // Input is being written to the child, by the input writer or directly.
  bool inputBusy_ = false;
  // Starts the input writer; set from the start until the first input
  // arrives or the input is closed.
  std::function<void()> startInputWriter_;

  // Guarded by procMu; proc_ is written once, before state_ becomes
  // channelRunning.
  std::mutex procMu_;
  std::unique_ptr<process> proc_;
  bool procEnded_ = false;
};

}  // namespace velmar::holder
