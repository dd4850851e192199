#include <cstdio>
#include <cstdlib>
#include <exception>

#include "internal/holder/holder.h"
#include "internal/platform/thread.h"

namespace velmar::holder {

void startTask(std::function<void()> body) {
  base::Error err = platform::startDetachedThread([body = std::move(body)] {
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
  if (err) {
    // Without a thread the holder cannot keep its promises; end it visibly.
    std::fprintf(stderr, "holder: start task: %s\n", err.text().c_str());
    std::abort();
  }
}

}  // namespace velmar::holder
