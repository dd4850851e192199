// The platform-neutral part of the child layer: the checks every start makes
// before a platform starter runs, outputSize and closeAll.
#include "internal/holder/child.h"

#include "internal/base/quote.h"
#include "internal/platform/path.h"

namespace velmar::holder {
namespace {

constexpr std::int64_t defaultCols = 80;
constexpr std::int64_t defaultRows = 24;

}  // namespace

base::Result<std::unique_ptr<process>> startProcess(const CancelProbe& cancel,
                                                    const ChannelSpec& spec) {
  if (!spec.Argv || spec.Argv->empty()) return base::Error("argv is empty");
  const std::string& program = spec.Argv->front();
  if (!platform::nativeIsAbsolutePath(program)) {
    return base::Error("argv[0] " + base::quoteBounded(program) + " is not an absolute path");
  }
  // The child never inherits the holder's environment.
  const std::vector<std::string> env = spec.Env.value_or(std::vector<std::string>{});

  if (spec.Kind == "pty") {
    std::int64_t cols = spec.Cols;
    std::int64_t rows = spec.Rows;
    if (cols <= 0 || rows <= 0) {
      cols = defaultCols;
      rows = defaultRows;
    }
    return startTerminal(env, cols, rows, cancel, spec);
  }
  if (spec.Kind == "pipe") return startPipe(env, cancel, spec);
  return base::Error("unknown channel kind " + base::quoteBounded(spec.Kind));
}

base::Result<pipeOutputs> openPipeOutputs(const ChannelSpec& spec) {
  if (!spec.Stdin.empty() && spec.Stdin != "pipe") {
    return base::Error("unknown stdin " + base::quoteBounded(spec.Stdin));
  }
  if (spec.StdoutPath.empty() || spec.StderrPath.empty()) {
    return base::Error("a pipe channel needs stdoutPath and stderrPath");
  }
  auto out = openOutput(spec.StdoutPath);
  if (!out) return out.error().wrap("open stdout file");
  auto err = openOutput(spec.StderrPath);
  if (!err) return err.error().wrap("open stderr file");
  return pipeOutputs{std::move(*out), std::move(*err)};
}

// A reader whose size cannot be queried adds 0; the size is the handle's
// file, whatever the client renamed since.
std::int64_t process::outputSize() const {
  std::int64_t total = 0;
  for (const platform::File& reader : readers) {
    if (!reader.valid()) continue;
    if (auto size = reader.size()) total += *size;
  }
  return total;
}

void closeAll(std::vector<platform::File>& files) {
  for (platform::File& f : files)
    (void)f.close();
}

}  // namespace velmar::holder
