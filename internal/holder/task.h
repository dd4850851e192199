// The holder's tasks: detached threads that nobody joins.
#pragma once

#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace velmar::holder {

// Runs `body` on a thread of its own that nobody joins; an exception escaping
// `body` ends the program with a message. False when no thread could be
// created: `body` never runs.
bool tryStartTask(std::function<void()> body);
// The same for a task the holder cannot do without: no thread ends the
// program with a message.
void startTask(std::function<void()> body);

// A task whose thread is started before its work is known, so that a
// thread the system refuses is found out while the work can still be
// refused. The thread waits until run() gives it its body; a pending task
// destroyed unrun lets its thread end.
class PendingTask {
 public:
  // An error when the system refuses a thread.
  static base::Result<PendingTask> start();
  PendingTask(PendingTask&&) noexcept;
  PendingTask& operator=(PendingTask&&) noexcept;
  ~PendingTask();

  // Runs `body` on the task's thread, as startTask would; once only.
  void run(std::function<void()> body);

 private:
  struct Slot;
  explicit PendingTask(std::shared_ptr<Slot> slot);
  void settle(std::function<void()> body);
  std::shared_ptr<Slot> slot_;
};

}  // namespace velmar::holder
