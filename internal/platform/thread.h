// Detached threads with a bounded stack: a holder runs two or three threads
// per channel for as long as the channel lives, so their stacks are sized to
// what the tasks need rather than the system's default of several MiB.
#pragma once

#include <cstddef>
#include <functional>

#include "internal/base/error.h"

namespace velmar::platform {

// Stack reserved for each task thread: room for the deepest task (the JSON
// encoder, a process start) with margin. Only the pages a thread touches
// become resident, and a waiting task hands back what it no longer uses
// (releaseStackBelow); but the system keeps the stacks of ended threads for
// reuse up to a total size (glibc: 40 MiB), each with some pages resident,
// so that smaller stacks would mean more of them kept after a burst.
inline constexpr std::size_t taskStackSize = 1024 * 1024;

// Starts `body` on a new detached thread with a stack of `stackSize` bytes.
// An error when the system refuses a thread; `body` then never runs.
base::Error startDetachedThread(std::function<void()> body, std::size_t stackSize = taskStackSize);

// Hands back to the system the pages of the calling thread's stack below the
// caller's frame (keeping a margin for the calls it makes next). For a task
// about to wait for long on a shallow stack: a thread's stack may be one that
// an ended task used deeply, and its pages stay resident otherwise. Nothing
// where the system offers no such thing.
void releaseStackBelow();

}  // namespace velmar::platform
