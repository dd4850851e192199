// The small wake-up types through which the holder's tasks wake each other:
// a signal slot, a one-shot event, the exit mailbox and a wait group.
// Every wait can be bounded by a deadline on the monotonic clock. Each type
// notifies while holding its mutex, so a waiter that returns may destroy it
// at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmar::holder {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// A one-element wake-up queue. Posting never blocks; a pending signal
// absorbs further posts, so any number of posts between two waits costs the
// waiter one wake-up and loses nothing.
class SignalSlot {
 public:
  void post() {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
    cv_.notify_one();
  }

  // Blocks until a signal is pending and takes it.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

  // Takes a pending signal, waiting at most until `deadline`. False on timeout.
  bool waitUntil(MonoTime deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // Takes a pending signal without waiting.
  bool tryTake() {
    std::lock_guard lock(mu_);
    const bool was = pending_;
    pending_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Set once, releases every current waiter, and every later wait returns at once.
class OneShotEvent {
 public:
  void set() {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    cv_.notify_all();
  }

  bool isSet() const {
    std::lock_guard lock(mu_);
    return set_;
  }

  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

  // True when the event is set by `deadline`.
  bool waitUntil(MonoTime deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Carries the program's exit code to the supervisor: the first code posted
// waits until it is taken; later posts are dropped.
class ExitMailbox {
 public:
  // Stores `code` unless one is already waiting. Never blocks.
  void post(int code) {
    std::lock_guard lock(mu_);
    if (code_) return;
    code_ = code;
    cv_.notify_all();
  }

  std::optional<int> tryTake() {
    std::lock_guard lock(mu_);
    std::optional<int> code = code_;
    code_.reset();
    return code;
  }

  // Takes the code, waiting at most until `deadline`.
  std::optional<int> waitUntil(MonoTime deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return code_.has_value(); });
    std::optional<int> code = code_;
    code_.reset();
    return code;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

// Counts tasks still running; wait() returns once the count is zero.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }

  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

  bool waitUntil(MonoTime deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t count_ = 0;
};

}  // namespace velmar::holder
