// capture: prints the screen of a terminal channel as text, as an attach
// would paint it now: the kept screen, then the output kept since and the
// output the holder has buffered. What it receives stays in the spool for
// the next attach to show.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/velmar-client/commands.h"
#include "cmd/velmar-client/connected.h"
#include "cmd/velmar-client/kept_screen.h"
#include "cmd/velmar-client/screen_model.h"
#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;

constexpr auto drainIdleTimeout = 10s;  // between two frames after the Detach

// Spool frames into the model; false when one says output was lost.
bool feedFrames(ScreenModel& model, std::string_view frames) {
  bool whole = true;
  BytesReader reader(frames);
  for (auto f = holder::ReadFrame(reader); f; f = holder::ReadFrame(reader)) {
    if (f->Type == holder::FrameOutput || f->Type == spoolModelOutput) model.feed(f->Payload);
    if (f->Type == holder::FrameGap) whole = false;
  }
  return whole;
}

}  // namespace

int runCapture(const Options& o) {
  ConnectedSession s;
  if (int rc = openSession(o.name, s)) return rc;
  auto ch = terminalChannel(s, o.channel);
  if (!ch) return refuse(s, exitRequestFailed, ch.error().text());
  const std::uint32_t id = (*ch)->ID;
  const int cols = static_cast<int>((*ch)->Cols), rows = static_cast<int>((*ch)->Rows);

  // The channel's frames are kept apart until the model has them, then go
  // into its spool after what is there.
  holder::Bytes own;
  if ((*ch)->Gap) holder::appendFrame(own, holder::FrameGap, id, {});
  s.spool->forget(id);
  if (auto err = s.link->send(holder::FrameDetach, 0)) {
    return fail(exitFailure, "send detach: " + err.text());
  }
  for (bool done = false; !done;) {
    auto f = s.link->next(Clock::now() + drainIdleTimeout);
    if (!f) {
      if (f.error().is(base::ErrorKind::timeout)) {
        return fail(exitNotAnswering,
                    "session " + base::quote(s.paths.name) + ": holder stopped answering");
      }
      break;  // the holder ended meanwhile: what came is all there is
    }
    if (f->Type == holder::FrameDetached) {
      done = true;
    } else if (f->Channel == id &&
               (f->Type == holder::FrameOutput || f->Type == holder::FrameGap)) {
      holder::appendFrame(own, *f);
    } else {
      s.spool->keep(*f);
    }
  }

  auto kept = loadKeptScreen(keptScreenPath(s.paths, id));
  std::unique_ptr<ScreenModel> model;
  bool whole = kept.ok();
  if (kept && *kept) {
    model = std::move(*kept);
    whole = model->complete();
  } else {
    model = std::make_unique<ScreenModel>(cols > 0 ? cols : 80, rows > 0 ? rows : 24);
  }
  if (cols > 0 && rows > 0) model->resize(cols, rows);
  auto older = spoolTake(s.paths.spool(id));
  if (!older) return fail(exitFailure, "read the kept output: " + older.error().text());
  whole = feedFrames(*model, *older) && whole;
  whole = feedFrames(*model, own) && whole;
  const std::string text = model->text(static_cast<std::size_t>(o.historyLines));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  // Put back what was taken, with what came since: the next attach shows it.
  if (auto err = spoolAppend(s.paths.spool(id), *older + own)) {
    return fail(exitFailure,
                "output of channel " + std::to_string(id) +
                    " could not be kept (the next attach marks the loss): " + err.text());
  }
  if (!whole) {
    std::fprintf(stderr,
                 "velmar-client: capture: output of channel %u was lost, so the screen may "
                 "differ from the program's\n",
                 id);
  }
  return std::ferror(stdout) ? exitFailure : exitOK;
}

}  // namespace velmar::client
