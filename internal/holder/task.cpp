#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "internal/holder/holder.h"

namespace velmar::holder {

void startTask(std::function<void()> body) {
  try {
    std::thread([body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "holder: task failed: %s\n", e.what());
        std::abort();
      } catch (...) {
        std::fputs("holder: task failed\n", stderr);
        std::abort();
      }
    }).detach();
  } catch (const std::exception& e) {
    // Without a thread the holder cannot keep its promises; end it visibly.
    std::fprintf(stderr, "holder: start task: %s\n", e.what());
    std::abort();
  }
}

}  // namespace velmar::holder
