// attach: shows a terminal channel in the user's terminal and types into it.
//
// One loop polls the terminal, the socket and a signal pipe, and writes the
// channel's output straight to the terminal. On a terminal the client keeps
// a screen model of the channel (screen_model.h): a reattach paints the
// screen as the program left it instead of replaying its output, and a
// detach puts the terminal back to its defaults. When standard output is
// not a terminal, the output is passed on as it came.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>

#include "cmd/velmar-client/claim.h"
#include "cmd/velmar-client/commands.h"
#include "cmd/velmar-client/connected.h"
#include "cmd/velmar-client/kept_screen.h"
#include "cmd/velmar-client/screen_model.h"
#include "cmd/velmar-client/terminal.h"
#include "internal/base/quote.h"

namespace velmar::client {
namespace {

using namespace std::chrono_literals;
using base::quote;
using holder::Frame;

constexpr auto detachTimeout = 10s;         // between two frames while waiting for Detached
constexpr auto claimTimeout = 15s;          // NAME.lock, held by another command
constexpr auto liveTimeout = 10s;           // NAME.live, while a displaced client writes its state
constexpr auto resumeTimeout = 60s;         // a short command's run, while we wait to come back
constexpr auto finalOutputTimeout = 300ms;  // what is left for the terminal at the end
constexpr auto nudgeSettle = 30ms;          // the least time between the two sizes of a nudge
// How long output keeps going into the model after a detach was asked for:
// a flood (or a long replay) would otherwise hold the detach up; beyond it
// the model is marked incomplete, and the next attach makes the program redraw.
constexpr auto detachParseBudget = 200ms;
constexpr auto nudgeTimeout = 250ms;  // the most
// Output waiting for a terminal that does not read: beyond this the terminal
// is repainted from the model once it reads again (or, to a pipe, the socket
// is no longer read until it does).
constexpr std::size_t maxPendingOutput = 1 << 20;
// Input waiting for a holder that does not read: beyond this the terminal is
// no longer read.
constexpr std::size_t maxUnsentInput = 1 << 20;
// Frames handled in one turn of the loop before it looks at the terminal
// and the signals again: at most this much, for at most this long.
constexpr std::size_t turnBytes = 1 << 20;
constexpr auto turnTime = 20ms;
constexpr std::string_view gapMarker = "[velmar: output lost here]";
// The terminal's title is pushed on attach and popped on detach (xterm's title stack).
constexpr std::string_view pushTitle = "\x1b[22;0t";
constexpr std::string_view popTitle = "\x1b[23;0t";

int signalPipeWrite = -1;
// Set once a signal's byte is in the pipe. A signal that comes while the
// loop is busy is delivered as its next poll returns, after poll has
// reported the pipe empty: the loop looks here too, so that such a signal
// still goes before the input that poll reported with it.
volatile sig_atomic_t signalWritten = 0;

void onSignal(int sig) {
  int saved = errno;
  auto b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipeWrite, &b, 1);
  signalWritten = 1;
  errno = saved;
}

// Routes SIGWINCH, SIGINT, SIGTERM and SIGHUP into a pipe for the loop
// while it lives.
class SignalPipe {
 public:
  SignalPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = fds[0];
    signalPipeWrite = fds[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
      ::sigaction(sig, &sa, nullptr);
  }
  ~SignalPipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals)
      ::sigaction(sig, &sa, nullptr);
    if (read_ >= 0) ::close(read_);
    if (signalPipeWrite >= 0) ::close(signalPipeWrite);
    signalPipeWrite = -1;
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  int fd() const { return read_; }

 private:
  static constexpr int kSignals[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP};
  int read_ = -1;
};

bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino && sa.st_rdev == sb.st_rdev;
}

// What an attach without a screen model showed, for the model of a later
// attach on a terminal, within the spool's bound (the oldest frames give way
// and a Gap says so); then what its reader did not take.
class ModelBacklog {
 public:
  void keep(std::uint8_t type, std::string_view bytes) {
    constexpr std::size_t maxFrame = 262144;
    if (type == holder::FrameGap) push(type, {});
    for (std::size_t at = 0; at < bytes.size(); at += maxFrame)
      push(type, bytes.substr(at, maxFrame));
    while (bytes_ + holder::frameHeaderSize > maxSpoolBytes && !frames_.empty()) {
      bytes_ -= frames_.front().second.size() + holder::frameHeaderSize;
      frames_.pop_front();
      dropped_ = true;
    }
  }
  // The frames for the spool of `channel`; empties the backlog.
  holder::Bytes take(std::uint32_t channel) {
    holder::Bytes out;
    if (dropped_) holder::appendFrame(out, holder::FrameGap, channel, {});
    for (const auto& [type, payload] : frames_)
      holder::appendFrame(out, type, channel, payload);
    frames_.clear();
    bytes_ = 0;
    dropped_ = false;
    return out;
  }

 private:
  void push(std::uint8_t type, std::string_view payload) {
    frames_.emplace_back(type, std::string(payload));
    bytes_ += payload.size() + holder::frameHeaderSize;
  }

  std::deque<std::pair<std::uint8_t, std::string>> frames_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
};

int msUntil(Clock::time_point t) {
  if (t == Clock::time_point::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

enum class End {
  none,
  detached,   // Detached, after our Detach
  exited,     // the channel ended
  stalled,    // no Detached in time
  takenOver,  // another attach took the session
  gone,       // the holder ended, or the channel was removed elsewhere
};

class Attachment {
 public:
  explicit Attachment(const Options& o)
      : o_(o),
        keyboard_(isTerminal(STDIN_FILENO)),
        painting_(isTerminal(STDOUT_FILENO)),
        out_(STDOUT_FILENO),
        statusOut_(STDERR_FILENO),
        statusShared_(isTerminal(STDERR_FILENO) && sameFile(STDERR_FILENO, STDOUT_FILENO)) {}

  int run();

 private:
  int claimAndConnect();
  int chooseChannel();
  void loadScreen();
  void takeSpool();
  void loop();
  void handle(base::Result<Frame>& item);
  void output(std::string_view bytes);
  void lost();
  void caughtUp();
  void paint();
  void nudge();
  void resized();
  bool resume();
  void tokenLost();
  bool waitForConnectionLock();
  int finish();

  void beginDetach();
  void sendInput(std::string_view bytes);
  void sendHeldInput();
  void status(const std::string& text);
  void marker();
  bool pollTurn(bool withSocket, int timeout);
  std::optional<WindowSize> terminalSize() const;
  void keepScreenNow(bool inUse);
  void keepBacklog();

  const Options& o_;
  const bool keyboard_;  // standard input is a terminal: raw mode, detach key, sizes
  const bool painting_;  // standard output is a terminal: paint from the model
  Output out_;
  Output statusOut_;
  const bool statusShared_;  // status lines go through out_ to keep their order
  SignalPipe signals_;
  RawMode raw_;

  ConnectedSession s_;
  FileLock connectionLock_;
  FileLock liveLock_;
  AttachToken token_;
  std::uint32_t id_ = 0;
  std::string screenPath_;
  std::unique_ptr<ScreenModel> model_;  // painting only
  ModelBacklog backlog_;                // not painting

  End end_ = End::none;
  std::string endText_;
  bool goneCleanly_ = false;  // ended by another command (kill), not by a fault
  bool keepNothing_ = false;  // the channel or the session is gone: keep nothing of the channel
  bool detaching_ = false;
  bool stdinOpen_ = true;
  bool caughtUp_ = false;
  bool painted_ = false;     // the terminal shows the model (and has our title pushed)
  bool behind_ = false;      // output was dropped for a terminal that did not read
  bool atLineStart_ = true;  // of what standard output shows
  std::string heldInput_;    // typed while the connection is being taken back
  holder::Exit exitReport_;
  Clock::time_point detachAt_ = Clock::time_point::max();  // planned (--detach-after), then begun
  Clock::time_point stallAt_ = Clock::time_point::max();
  Clock::time_point nudgeBackAt_ = Clock::time_point::max();
  Clock::time_point nudgeSentAt_ = Clock::time_point::max();
};

std::optional<WindowSize> Attachment::terminalSize() const {
  if (auto size = windowSize(STDIN_FILENO)) return size;
  return windowSize(STDOUT_FILENO);
}

void Attachment::status(const std::string& text) {
  std::string line;
  const char* eol = raw_.active() ? "\r\n" : "\n";
  if (statusShared_ && !atLineStart_) line += eol;
  line += "[velmar: " + text + "]" + eol;
  if (statusShared_) {
    out_.write(line);
    atLineStart_ = true;
  } else {
    statusOut_.write(line);
  }
}

void Attachment::marker() {
  std::string line;
  const char* eol = raw_.active() ? "\r\n" : "\n";
  if (!atLineStart_) line += eol;
  line += std::string(gapMarker) + eol;
  out_.write(line);
  atLineStart_ = true;
}

void Attachment::keepBacklog() {
  if (painting_) return;
  holder::Bytes frames = backlog_.take(id_);
  if (auto err = spoolAppend(s_.paths.spool(id_), frames)) {
    status("could not keep the output shown: " + err.text());
  }
}

void Attachment::keepScreenNow(bool inUse) {
  if (!model_) return;
  if (auto err = keepScreen(screenPath_, *model_, inUse)) {
    if (!inUse) status(err.text());
  }
}

int Attachment::run() {
  if (int rc = findSession(o_.name, s_)) return rc;
  AttachedMark attachedMark(s_.paths);  // what sessions reports as attached
  if (int rc = claimAndConnect()) return rc;
  if (int rc = chooseChannel()) return rc;
  if (painting_) loadScreen();
  takeSpool();

  if (keyboard_) {
    if (auto err = raw_.enter(STDIN_FILENO)) {
      int rc = refuse(s_, exitRequestFailed, err.text());
      keepScreenNow(false);
      return rc;
    }
  }
  std::string attached = "attached to session " + o_.name + ", channel " + std::to_string(id_);
  if (keyboard_ && o_.detachKey != noDetachKey)
    attached += "; " + describeDetachKey(o_.detachKey) + " detaches";
  status(attached);
  if (!painting_ && keyboard_) resized();

  if (o_.detachAfterSeconds > 0) {
    detachAt_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o_.detachAfterSeconds));
  }
  for (;;) {
    loop();
    if (end_ != End::none || detaching_) break;
    // The connection was taken: by a short command (come back once it is
    // done) or by another attach (leave).
    if (!resume()) break;
  }
  return finish();
}

// NAME.lock while the token is written and the connection made, so that no
// short command comes between; NAME.live once the client displaced has
// written what it kept.
int Attachment::claimAndConnect() {
  auto lock = FileLock::take(connectionLockPath(s_.paths), FileLock::Mode::exclusive,
                             Clock::now() + claimTimeout);
  if (!lock) {
    if (lock.error().is(base::ErrorKind::timeout)) {
      return fail(exitFailure, "session " + quote(o_.name) +
                                   " is busy: another velmar-client command keeps using it");
    }
    return fail(exitFailure, lock.error().text());
  }
  auto token = AttachToken::claim(s_.paths);
  if (!token) return fail(exitFailure, token.error().text());
  token_ = std::move(*token);
  if (int rc = connectSession(s_)) {
    token_.withdraw();
    return rc;
  }
  auto live =
      FileLock::take(liveLockPath(s_.paths), FileLock::Mode::exclusive, Clock::now() + liveTimeout);
  if (live) liveLock_ = std::move(*live);
  return exitOK;
}

int Attachment::chooseChannel() {
  auto ch = terminalChannel(s_, o_.channel);
  if (!ch) {
    int rc = refuse(s_, exitRequestFailed, ch.error().text());
    token_.withdraw();
    return rc;
  }
  id_ = (*ch)->ID;
  screenPath_ = keptScreenPath(s_.paths, id_);
  return exitOK;
}

void Attachment::loadScreen() {
  const holder::WelcomeChannel* ch = s_.channel(id_);
  auto kept = loadKeptScreen(screenPath_);
  if (!kept) status(kept.error().text() + "; the screen is drawn afresh");
  if (kept && *kept) {
    model_ = std::move(*kept);
  } else {
    model_ = std::make_unique<ScreenModel>(ch->Cols > 0 ? static_cast<int>(ch->Cols) : 80,
                                           ch->Rows > 0 ? static_cast<int>(ch->Rows) : 24);
    if (!kept) model_->markIncomplete();
  }
  // A client that was displaced but did not write its state in time.
  if (!liveLock_.held()) model_->markIncomplete();
  // The output waiting for us was drawn at the channel's size.
  if (ch->Cols > 0 && ch->Rows > 0) {
    model_->resize(static_cast<int>(ch->Cols), static_cast<int>(ch->Rows));
  }
  keepScreenNow(true);
}

// Output that other commands received while we were away comes first.
void Attachment::takeSpool() {
  const bool lostBefore = s_.channel(id_) && s_.channel(id_)->Gap;
  s_.spool->forget(id_);  // its loss is shown here, in place
  if (auto older = spoolTake(s_.paths.spool(id_)); !older) {
    status("could not read the kept output: " + older.error().text());
    if (model_) model_->markIncomplete();
  } else {
    BytesReader reader(*older);
    for (auto f = holder::ReadFrame(reader); f; f = holder::ReadFrame(reader)) {
      if (f->Payload.empty() && f->Type != holder::FrameGap) continue;
      switch (f->Type) {
        case holder::FrameOutput:
          output(f->Payload);
          break;
        case holder::FrameGap:
          lost();
          break;
        case spoolModelOutput:  // shown before, by an attach without a model
          if (painting_) {
            model_->feed(f->Payload);
          } else {
            backlog_.keep(spoolModelOutput, f->Payload);
          }
          break;
        case spoolUnshownOutput:  // in the model already, not shown yet
          if (!painting_) {
            out_.write(f->Payload);
            atLineStart_ = f->Payload.back() == '\n';
          }
          break;
        default:
          break;
      }
    }
  }
  if (lostBefore) lost();
}

void Attachment::output(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!painting_) {
    out_.write(bytes);
    atLineStart_ = bytes.back() == '\n';
    backlog_.keep(spoolModelOutput, bytes);
    return;
  }
  // Shown first, modelled after: the model's work is not part of an echo's way.
  // Until caught up the terminal is painted from the model instead.
  const bool shown = painted_ && !behind_;
  if (shown) {
    out_.write(bytes);
    atLineStart_ = bytes.back() == '\n';
  }
  if (detaching_ && Clock::now() >= detachAt_ + detachParseBudget) {
    model_->markIncomplete();
  } else {
    model_->feed(bytes);
  }
  if (!shown) return;
  model_->markSeen();
  if (out_.pending() > maxPendingOutput) {
    // The terminal stopped reading: it is repainted from the model later.
    (void)out_.takePending();
    behind_ = true;
  }
}

void Attachment::lost() {
  if (!painting_) {
    marker();
    backlog_.keep(holder::FrameGap, {});
    return;
  }
  model_->markIncomplete();
  if (painted_) nudge();
}

void Attachment::resized() {
  auto size = terminalSize();
  if (!size) return;
  s_.link->queue(holder::FrameResize, id_,
                 holder::MarshalJSON(holder::Resize{size->cols, size->rows}));
  if (model_) model_->resize(size->cols, size->rows);
  nudgeBackAt_ = Clock::time_point::max();
}

// A program redraws on a size change: the size goes one column less and
// back, once the program has answered the first change (or a moment passed).
void Attachment::nudge() {
  const int cols = model_->cols(), rows = model_->rows();
  holder::Resize other{cols > 1 ? cols - 1 : cols + 1, rows};
  s_.link->queue(holder::FrameResize, id_, holder::MarshalJSON(other));
  nudgeSentAt_ = Clock::now();
  nudgeBackAt_ = nudgeSentAt_ + nudgeTimeout;
  model_->markComplete();
}

void Attachment::paint() {
  std::string bytes(pushTitle);
  bytes += model_->paint();
  model_->markSeen();
  out_.write(bytes);
  painted_ = true;
  behind_ = false;
  atLineStart_ = false;
}

void Attachment::caughtUp() {
  if (caughtUp_) return;
  caughtUp_ = true;
  if (!painting_) {
    // Said to scripts only: on a terminal it would split the replayed prompt.
    if (!keyboard_) status("caught up");
    return;
  }
  const bool wasComplete = model_->complete();
  const int cols = model_->cols(), rows = model_->rows();
  if (auto size = terminalSize(); size && (size->cols != cols || size->rows != rows)) {
    // The program redraws for the new size; the model follows it.
    resized();
  } else if (!wasComplete) {
    nudge();
  }
  if (!painted_) paint();
  sendHeldInput();
}

void Attachment::sendHeldInput() {
  sendInput(heldInput_);
  heldInput_.clear();
}

void Attachment::beginDetach() {
  if (detaching_) return;
  detaching_ = true;
  detachAt_ = Clock::now();
  stallAt_ = detachAt_ + detachTimeout;
  s_.link->queue(holder::FrameDetach, 0);
}

void Attachment::sendInput(std::string_view bytes) {
  if (!bytes.empty()) s_.link->queue(holder::FrameInput, id_, bytes);
}

void Attachment::handle(base::Result<Frame>& item) {
  if (!item) {
    // The connection ended: after a Detach that is the holder's answer too.
    if (detaching_) end_ = End::detached;
    return;
  }
  Frame& f = *item;
  if (detaching_) stallAt_ = Clock::now() + detachTimeout;
  switch (f.Type) {
    case holder::FrameOutput:
      if (f.Channel != id_) {
        s_.spool->keep(f);
        break;
      }
      output(f.Payload);
      if (nudgeBackAt_ != Clock::time_point::max()) {
        // The program answers the nudge: the size goes back soon.
        nudgeBackAt_ = std::min(nudgeBackAt_, std::max(Clock::now(), nudgeSentAt_ + nudgeSettle));
      }
      break;
    case holder::FrameGap:
      if (f.Channel != id_) {
        s_.spool->keep(f);
      } else {
        lost();
      }
      break;
    case holder::FrameExit:
      if (f.Channel == id_ && !holder::DecodeExit(f.Payload, exitReport_)) end_ = End::exited;
      break;
    case holder::FrameCaughtUp:
      caughtUp();
      break;
    case holder::FrameDetached:
      end_ = End::detached;
      break;
    default:
      break;
  }
}

// One poll over the signals, the keyboard, the terminal's output and (with
// `withSocket`) the socket; handles all but the socket's frames.
bool Attachment::pollTurn(bool withSocket, int timeout) {
  pollfd fds[4];
  nfds_t n = 0;
  fds[n++] = {signals_.fd(), POLLIN, 0};
  const nfds_t outAt = n;
  fds[n++] = {out_.fd(), static_cast<short>(out_.pending() > 0 || behind_ ? POLLOUT : 0), 0};
  nfds_t inAt = 0, sockAt = 0;
  const bool reading = stdinOpen_ && !detaching_ &&
                       (!withSocket || s_.link->unsent() < maxUnsentInput) &&
                       heldInput_.size() < maxUnsentInput;
  if (reading) {
    inAt = n;
    fds[n++] = {STDIN_FILENO, POLLIN, 0};
  }
  const bool backpressure = !painting_ && !detaching_ && out_.pending() > maxPendingOutput;
  if (withSocket) {
    sockAt = n;
    fds[n++] = {
        s_.link->fd(),
        static_cast<short>((backpressure ? 0 : POLLIN) | (s_.link->unsent() > 0 ? POLLOUT : 0)), 0};
    if (s_.link->ready() && !backpressure) timeout = 0;
  }
  int ready = ::poll(fds, n, timeout);
  if (ready < 0 && errno != EINTR) return false;
  const auto now = Clock::now();
  if (!detaching_ && now >= detachAt_) beginDetach();

  // A signal is handled first: one that came with input goes before it (a
  // Resize before the keys typed after it).
  unsigned char sig[64];
  ssize_t got = 0;
  if ((ready > 0 && fds[0].revents != 0) || signalWritten != 0) {
    signalWritten = 0;
    got = ::read(signals_.fd(), sig, sizeof sig);
  }
  for (ssize_t i = 0; i < got; ++i) {
    if (sig[i] == SIGWINCH) {
      if (keyboard_ && withSocket && (caughtUp_ || !painting_)) resized();
    } else if (withSocket) {
      beginDetach();
    } else {
      end_ = End::detached;  // nothing to detach from while the connection is away
    }
  }
  if (ready > 0 && (fds[outAt].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
    if (out_.flush() && behind_ && painting_ && painted_) {
      paint();  // the terminal reads again: it gets the screen it missed
    }
  }
  if (inAt != 0 && (fds[inAt].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char buf[65536];
    ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
    if (r > 0) {
      std::string_view input(buf, static_cast<std::size_t>(r));
      auto key = keyboard_ && o_.detachKey != noDetachKey
                     ? input.find(static_cast<char>(o_.detachKey))
                     : std::string_view::npos;
      // Typed before the screen is painted, or while the connection is
      // away: sent once it is (after the Resize that painting sends).
      if (withSocket && (caughtUp_ || !painting_)) {
        sendInput(input.substr(0, key));
      } else {
        heldInput_.append(input.substr(0, key));
      }
      if (key != std::string_view::npos) {
        if (withSocket) {
          beginDetach();
        } else {
          end_ = End::detached;
        }
      }
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      stdinOpen_ = false;
      if (keyboard_) {  // the terminal went away
        if (withSocket) {
          beginDetach();
        } else {
          end_ = End::detached;
        }
      }
    }
  }
  if (withSocket && ready > 0) {
    const short revents = fds[sockAt].revents;
    if (auto err = s_.link->pump((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !backpressure)) {
      // The holder no longer reads: what it sends still shows how it ended.
      (void)err;
    }
  } else if (withSocket && s_.link->unsent() > 0) {
    (void)s_.link->pump(false);
  }
  return true;
}

void Attachment::loop() {
  while (end_ == End::none) {
    Clock::time_point wake = detaching_ ? stallAt_ : detachAt_;
    wake = std::min(wake, nudgeBackAt_);
    if (!pollTurn(true, msUntil(wake))) {
      end_ = End::gone;
      break;
    }
    const auto now = Clock::now();
    if (detaching_ && now >= stallAt_) end_ = End::stalled;
    if (now >= nudgeBackAt_) {
      nudgeBackAt_ = Clock::time_point::max();
      s_.link->queue(holder::FrameResize, id_,
                     holder::MarshalJSON(holder::Resize{model_->cols(), model_->rows()}));
    }
    const bool backpressure = !painting_ && !detaching_ && out_.pending() > maxPendingOutput;
    std::size_t handled = 0;
    const auto turnEnd = Clock::now() + turnTime;
    while (end_ == End::none && !backpressure && handled < turnBytes && Clock::now() < turnEnd) {
      auto item = s_.link->tryNext();
      if (!item) break;
      if (!*item && !detaching_) return;  // the connection was taken
      handled += (*item ? (*item)->Payload.size() : 0) + holder::frameHeaderSize;
      handle(*item);
    }
  }
}

bool Attachment::waitForConnectionLock() {
  const auto deadline = Clock::now() + resumeTimeout;
  for (auto pause = 1ms; end_ == End::none; pause = std::min(pause * 2, 20ms)) {
    auto lock = FileLock::tryTake(connectionLockPath(s_.paths), FileLock::Mode::exclusive, false);
    if (!lock) {
      if (lock.error().osCode() != ENOENT) {
        endText_ = lock.error().text();
        end_ = End::gone;
      }
      return false;  // (without the file, the session ended: see tokenLost)
    }
    if (*lock) {
      connectionLock_ = std::move(**lock);
      return true;
    }
    if (Clock::now() >= deadline) {
      endText_ = "session " + o_.name + " stayed busy with another command; detached here";
      end_ = End::gone;
      return false;
    }
    pollTurn(false, static_cast<int>(pause.count()));
  }
  return false;
}

// Our token is gone: another attach replaced it, or the session ended and
// its files went with it.
void Attachment::tokenLost() {
  if (end_ != End::none) return;  // the wait for the lock was ended
  auto record = readSessionFile(s_.paths.file);
  if (record && record->instance == s_.record.instance) {
    end_ = End::takenOver;
    return;
  }
  end_ = End::gone;
  endText_ = "session " + o_.name + " ended";
  goneCleanly_ = true;
  keepNothing_ = true;
}

// After the connection was taken while we were not detaching.
bool Attachment::resume() {
  s_.spool->flush();
  keepBacklog();
  keepScreenNow(false);
  liveLock_.release();
  s_.link.reset();
  if (!token_.current() || !waitForConnectionLock()) {
    tokenLost();
    return false;
  }
  if (!token_.current()) {
    connectionLock_.release();
    tokenLost();
    return false;
  }
  if (auto live = FileLock::take(liveLockPath(s_.paths), FileLock::Mode::exclusive,
                                 Clock::now() + liveTimeout, false)) {
    liveLock_ = std::move(*live);
  }
  LinkError failure;
  s_.link = Link::open(s_.record.socket, s_.record.secret, Clock::now() + 10s, failure);
  connectionLock_.release();
  if (!s_.link) {
    end_ = End::gone;
    if (!pathExists(s_.paths.file)) {
      endText_ = "session " + o_.name + " ended";
      goneCleanly_ = true;
      keepNothing_ = true;
    } else if (pathExists(s_.paths.marker)) {
      endText_ = "session " + o_.name +
                 ": the holder ended its channels after no client came back in time";
    } else {
      endText_ = "session " + o_.name + ": the holder ended (" + failure.error.text() + ")";
    }
    return false;
  }
  const holder::WelcomeChannel* ch = s_.channel(id_);
  if (!ch) {
    end_ = End::gone;
    endText_ = "channel " + std::to_string(id_) + " was ended and removed by another command";
    goneCleanly_ = true;
    keepNothing_ = true;
    return false;
  }
  for (const auto& c : s_.link->welcome().Channels) {
    if (c.Gap && c.ID != id_) s_.spool->gap(c.ID);
  }
  keepScreenNow(true);
  // Not painted yet: the new connection's CaughtUp ends the replay.
  if (painting_ && !painted_) caughtUp_ = false;
  takeSpool();
  if (caughtUp_) {
    // Sizes may have changed while we were away.
    if (keyboard_) resized();
    sendHeldInput();
  }
  return true;
}

// Everything here is bounded by one deadline, whatever the terminal does.
int Attachment::finish() {
  const auto deadline = Clock::now() + finalOutputTimeout;
  out_.flushUntil(deadline);
  if (painted_) {
    out_.write(model_->restore());
    out_.write(popTitle);
    atLineStart_ = false;
  }
  raw_.restore();
  // What the reader did not take is for the next attach to show.
  if (!painting_ && out_.pending() > 0) backlog_.keep(spoolUnshownOutput, out_.takePending());
  if (end_ != End::exited && !keepNothing_) {
    keepBacklog();
    keepScreenNow(false);
  }
  s_.spool->flush();
  liveLock_.release();
  // The token is withdrawn under NAME.lock, or left (a stale token is harmless).
  if (auto lock = FileLock::take(connectionLockPath(s_.paths), FileLock::Mode::exclusive,
                                 Clock::now() + 1s, false)) {
    token_.withdraw();
  }

  int rc = exitFailure;
  switch (end_) {
    case End::detached:
      status("detached from session " + o_.name);
      rc = exitOK;
      break;
    case End::exited:
      status(describeExit(id_, exitReport_));
      out_.flushUntil(deadline);
      statusOut_.flushUntil(deadline);
      (void)s_.link->send(holder::FrameExitAck, id_);
      return afterExitAck(s_, id_);
    case End::stalled:
      out_.flushUntil(deadline);
      return fail(exitNotAnswering, "session " + quote(o_.name) + ": holder stopped answering");
    case End::takenOver:
      status("another client attached to session " + o_.name + "; detached here");
      rc = exitOK;
      break;
    case End::gone:
    case End::none:
      status(endText_.empty() ? "session " + o_.name + ": the holder ended" : endText_);
      rc = goneCleanly_ ? exitOK : exitFailure;
      break;
  }
  out_.flushUntil(deadline);
  statusOut_.flushUntil(deadline);
  return rc;
}

}  // namespace

int runAttach(const Options& o) {
  if (const char* inside = std::getenv("VELMAR_SESSION"); inside && o.name == inside && !o.force) {
    return fail(exitUsage, "attach: this terminal is inside session " + quote(o.name) +
                               "; attaching to it here would show the session inside itself "
                               "(use --force to attach anyway)");
  }
  Attachment a(o);
  return a.run();
}

}  // namespace velmar::client
