#include "cmd/velmar-client/kept_screen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/velmar-client/claim.h"
#include "internal/platform/file.h"

namespace velmar::client {
namespace {

using base::Error;

// Two thousand lines of a thousand columns with colours in every cell stay
// below this; a bigger file is not ours.
constexpr std::size_t maxKeptBytes = 64 << 20;

}  // namespace

std::string keptScreenPath(const SessionPaths& paths, std::uint32_t channel) {
  return instanceBase(paths) + "." + std::to_string(channel) + ".screen";
}

base::Result<std::unique_ptr<ScreenModel>> loadKeptScreen(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<ScreenModel>();
    return Error::os(errno, "open " + path);
  }
  platform::File f(fd);
  auto size = f.size();
  if (!size) return size.error().wrap("read " + path);
  if (static_cast<std::uint64_t>(*size) > maxKeptBytes) {
    return Error("the kept screen " + path + " is damaged");
  }
  std::string data;
  char buf[65536];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n) return n.error().wrap("read " + path);
    if (*n == 0) break;
    data.append(buf, *n);
    if (data.size() > maxKeptBytes) return Error("the kept screen " + path + " is damaged");
  }
  auto model = ScreenModel::deserialize(data);
  if (!model) return model.error().wrap(path);
  return std::move(*model);
}

Error keepScreen(const std::string& path, ScreenModel& model, bool inUse) {
  return replaceFile(path, model.serialize(inUse)).wrap("keep the screen");
}

}  // namespace velmar::client
