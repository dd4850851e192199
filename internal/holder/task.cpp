#include "internal/holder/task.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "internal/platform/thread.h"

namespace velmar::holder {

namespace {

void runGuarded(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "holder: task failed: %s\n", e.what());
    std::abort();
  } catch (...) {
    std::fputs("holder: task failed\n", stderr);
    std::abort();
  }
}

base::Error startGuarded(std::function<void()> body) {
  return platform::startDetachedThread([body = std::move(body)] { runGuarded(body); });
}

}  // namespace

bool tryStartTask(std::function<void()> body) {
  // Without a thread `body`, and what it holds, is destroyed unrun.
  return !startGuarded(std::move(body));
}

void startTask(std::function<void()> body) {
  if (base::Error err = startGuarded(std::move(body))) {
    // Without a thread for a task that keeps a promise (a channel's waiter,
    // its drain) the holder cannot keep it; end it visibly.
    std::fprintf(stderr, "holder: start task: %s\n", err.text().c_str());
    std::abort();
  }
}

// What a pending task's thread waits for: its body, or being let go.
struct PendingTask::Slot {
  std::mutex mu;
  std::condition_variable given;
  std::function<void()> body;  // guarded by mu
  bool settled = false;        // guarded by mu: a body was given, or none will be
};

base::Result<PendingTask> PendingTask::start() {
  auto slot = std::make_shared<Slot>();
  base::Error err = platform::startDetachedThread([slot] {
    std::function<void()> body;
    {
      std::unique_lock lock(slot->mu);
      slot->given.wait(lock, [&] { return slot->settled; });
      body = std::move(slot->body);
    }
    if (body) runGuarded(body);
  });
  if (err) return err;
  return PendingTask(std::move(slot));
}

PendingTask::PendingTask(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
PendingTask::PendingTask(PendingTask&&) noexcept = default;
PendingTask& PendingTask::operator=(PendingTask&& other) noexcept {
  if (this != &other) {
    settle({});
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PendingTask::~PendingTask() {
  settle({});
}

void PendingTask::run(std::function<void()> body) {
  settle(std::move(body));
}

void PendingTask::settle(std::function<void()> body) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->body = std::move(body);
    slot_->settled = true;
  }
  slot_->given.notify_one();
  slot_.reset();
}

}  // namespace velmar::holder
