// The platform-neutral part of socket.h: the read deadline.
#include "internal/platform/socket.h"

namespace velmar::platform {

void Stream::setReadDeadline(MonoTime deadline) {
  // 0 stands for no deadline; a deadline at the clock's epoch is moved by a tick.
  MonoTime::rep rep = deadline.time_since_epoch().count();
  deadline_.store(rep == 0 ? 1 : rep);
}

void Stream::clearReadDeadline() {
  deadline_.store(0);
}

std::optional<MonoTime> Stream::readDeadline() const {
  const MonoTime::rep rep = deadline_.load();
  if (rep == 0) return std::nullopt;
  return MonoTime(MonoTime::duration(rep));
}

}  // namespace velmar::platform
