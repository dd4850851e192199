#include <cstdio>
#include <cstdlib>
#include <exception>

#include "internal/holder/holder.h"
#include "internal/platform/thread.h"

namespace velmar::holder {

namespace {

base::Error startGuarded(std::function<void()> body) {
  return platform::startDetachedThread([body = std::move(body)] {
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "holder: task failed: %s\n", e.what());
      std::abort();
    } catch (...) {
      std::fputs("holder: task failed\n", stderr);
      std::abort();
    }
  });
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

}  // namespace velmar::holder
