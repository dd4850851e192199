// Channels: the channel record's own rules, the registry and the client's
// requests, and the tasks that run a channel from the start of its child to
// the report of its end.
#include "internal/holder/channel.h"

#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "internal/holder/holder.h"
#include "internal/platform/program.h"
#include "internal/platform/thread.h"

namespace velmar::holder {

namespace {

// Runs a callable when the scope ends, whichever way it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// Start errors travel in Spawned answers and in every later Welcome entry.
// Cut so that their JSON text stays within maxStartErrorBytes whatever bytes
// they hold: each byte is counted as long as the longest escape it may need,
// and the cut falls between two UTF-8 sequences.
std::string cutStartError(std::string text) {
  const auto encodedSize = [](unsigned char b) -> std::size_t {
    if (b == '"' || b == '\\') return 2;
    if (b < 0x20 || b >= 0x7f) return 6;
    return 1;
  };
  std::size_t total = 0;
  for (unsigned char b : text)
    total += encodedSize(b);
  if (total <= maxStartErrorBytes) return text;
  const std::string_view mark = "...";
  std::size_t used = mark.size();
  std::size_t cut = 0;
  while (cut < text.size() && used + encodedSize(text[cut]) <= maxStartErrorBytes)
    used += encodedSize(text[cut++]);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
    --cut;
  text.resize(cut);
  text.append(mark);
  return text;
}

Frame spawnError(std::uint32_t id, std::string text) {
  Spawned answer;
  answer.Error = std::move(text);
  return jsonFrame(FrameSpawned, id, answer);
}

using InputWriter = std::function<base::Error(std::string_view)>;

// The writer for a terminal child's input: the console's input pipe when it is
// exposed as a file, else the console itself.
InputWriter terminalInput(PseudoConsole& console) {
  if (platform::File* pipe = console.inputPipe()) {
    return [pipe](std::string_view data) { return pipe->writeAll(data); };
  }
  return [&console](std::string_view data) { return console.write(data); };
}

}  // namespace

// ---------------------------------------------------------------------------
// The channel record's own operations.

channel::channel(holder& owner, std::uint32_t channelID, ChannelSpec channelSpec)
    : h_(owner), id_(channelID), spec_(std::move(channelSpec)), terminal_(spec_.Kind == "pty") {
  if (terminal_) size_ = terminalSize(spec_.Cols, spec_.Rows);
  startSize_ = size_;
}

Spawned channel::spawnedLocked() const {
  Spawned answer;
  if (!startErr_.empty()) {
    answer.Error = startErr_;
  } else {
    answer.Pid = pid_;
    answer.PidStart = pidStart_;
  }
  return answer;
}

WelcomeChannel channel::welcomeEntryLocked() {
  const bool lost = output_.takeGap();
  return WelcomeChannel{id_, pid_, pidStart_, conpty_, size_.first, size_.second, lost, startErr_};
}

bool channel::markRunningLocked(const process& started) {
  state_ = channelRunning;
  pid_ = started.pid;
  pidStart_ = started.pidStart;
  conpty_ = started.conpty;
  return cancel_;
}

void channel::failLocked(const base::Error& err) {
  startErr_ = cutStartError(err.text());
  Exit report;
  report.Code = -1;
  report.Killed = killed_;
  closeInputLocked();
  endLocked(std::move(report));
}

void channel::endLocked(Exit report) {
  output_.finish();
  state_ = channelEnded;
  exit_ = std::move(report);
  ended_.set();
}

channelState channel::noteKillLocked(const std::string& reason) {
  if (state_ == channelEnded) return state_;
  if (state_ == channelStarting) cancel_ = true;
  if (killed_.empty()) killed_ = reason;
  return state_;
}

bool channel::resizeLocked(TerminalSize size) {
  if (!terminal_ || state_ == channelEnded) return false;
  size_ = size;
  return true;
}

bool channel::pushInputLocked(Bytes bytes) {
  if (inputClosed_) return false;
  queuedInput_ += bytes.size();
  input_.push_back(std::move(bytes));
  startInputWriterLocked();
  return true;
}

void channel::startInputWriterLocked() {
  if (!startInputWriter_) return;
  auto start = std::move(startInputWriter_);
  startInputWriter_ = nullptr;
  start();
}

bool channel::claimDirectInputLocked() {
  if (!terminal_ || state_ != channelRunning || inputClosed_ || inputBusy_ || !input_.empty() ||
      !proc_ || !proc_->pty) {
    return false;
  }
  inputBusy_ = true;
  return true;
}

bool channel::endDirectInputLocked(std::string_view rest, bool failed) {
  inputBusy_ = false;
  if (failed) {
    closeInputLocked();
    return false;
  }
  if (!rest.empty() && !inputClosed_) {
    // Written before anything queued while it was being written.
    queuedInput_ += rest.size();
    input_.emplace_front(rest);
    startInputWriterLocked();
  }
  return !input_.empty();
}

void channel::queueInputLocked(Bytes bytes) {
  if (pushInputLocked(std::move(bytes))) inputCond_.notify_all();
}

void channel::closeInputLocked() {
  inputClosed_ = true;
  startInputWriter_ = nullptr;
  input_.clear();
  queuedInput_ = 0;
  inputCond_.notify_all();
}

std::optional<Bytes> channel::waitInputLocked(std::unique_lock<std::mutex>& lock) {
  inputCond_.wait(lock, [&] { return (!input_.empty() && !inputBusy_) || inputClosed_; });
  if (inputClosed_) return std::nullopt;
  Bytes data = std::move(input_.front());
  input_.pop_front();
  queuedInput_ -= data.size();
  inputBusy_ = true;
  return data;
}

void channel::startInputWriterOnInputLocked(std::function<void()> start) {
  if (inputClosed_) return;
  if (!input_.empty()) {
    start();
    return;
  }
  startInputWriter_ = std::move(start);
}

void channel::setProcess(std::unique_ptr<process> started) {
  std::lock_guard procLock(procMu_);
  proc_ = std::move(started);
}

void channel::killProcess() {
  std::lock_guard procLock(procMu_);
  if (!procEnded_ && proc_) proc_->kill();
}

void channel::hangUpProcess() {
  std::lock_guard procLock(procMu_);
  if (!procEnded_ && proc_) proc_->hangUp();
}

void channel::resizeConsole(TerminalSize size) {
  std::lock_guard procLock(procMu_);
  if (!procEnded_ && proc_ && proc_->pty) (void)proc_->pty->resize(size.first, size.second);
}

void channel::releaseProcess() {
  std::lock_guard procLock(procMu_);
  procEnded_ = true;
  proc_->release();
}

// ---------------------------------------------------------------------------
// Registry and requests.

std::shared_ptr<channel> holder::registerChannel(std::uint32_t id, const ChannelSpec& spec) {
  auto ch = std::make_shared<channel>(*this, id, spec);
  std::lock_guard lock(mu_);
  channels_[id] = ch;
  if (id >= nextChannel_) nextChannel_ = id + 1;
  return ch;
}

void holder::failChannel(channel& ch, const base::Error& err) {
  {
    std::lock_guard lock(mu_);
    ch.failLocked(err);
    kickLocked();
  }
  room_.notify_all();  // its input queue is gone
}

void holder::spawn(const std::shared_ptr<conn>& c, std::uint32_t id, const Bytes& payload) {
  if (std::optional<SpawnStart> start = admitSpawn(c, id, payload)) startOnTask(*start);
}

std::optional<holder::SpawnStart> holder::admitSpawn(const std::shared_ptr<conn>& c,
                                                     std::uint32_t id, const Bytes& payload) {
  {
    std::lock_guard lock(mu_);
    if (!shell_) {
      c->queueLocked(spawnError(id, "not a shell holder"));
      return std::nullopt;
    }
    // A child started now would outlive the holder's end.
    if (killingAll_) {
      c->queueLocked(spawnError(id, "holder is ending: every channel was killed"));
      return std::nullopt;
    }
    // Ids are never used twice: one that would wrap nextChannel is refused.
    if (id > lastChannelID || channels_.contains(id) || !c->claimSpawnIDLocked(id)) {
      c->queueLocked(spawnError(id, "invalid channel id " + std::to_string(id)));
      return std::nullopt;
    }
    if (channels_.size() >= maxChannels) {
      c->queueLocked(spawnError(id, "too many channels (" + std::to_string(maxChannels) + ")"));
      return std::nullopt;
    }
  }

  ChannelSpec spec;
  base::Error decodeErr = DecodeChannelSpec(payload, spec);
  SpawnStart start{registerChannel(id, spec), c, std::move(decodeErr)};
  countStartIn();
  return start;
}

void holder::beginStartLocked() {
  ++startsRunning_;
  ++startsInBurst_;
}

bool holder::endStartLocked() {
  if (--startsRunning_ > 0) return false;
  if (std::exchange(startsInBurst_, 0) < burstOfStarts) return false;
  trimAfterBurst_ = now_() + superviseInterval;
  return true;
}

void holder::countStartIn() {
  starting_.add();
  std::lock_guard lock(mu_);
  beginStartLocked();
}

void holder::startOnTask(const SpawnStart& start) {
  if (!startSpawnTask([this, start] { runSpawnTask(start); })) noThreadForStart(start);
}

void holder::runSpawnTask(const SpawnStart& start) {
  const std::shared_ptr<channel>& ch = start.ch;
  ChannelTasks tasks;
  if (start.decodeErr) {
    failChannel(*ch, start.decodeErr.wrap("spawn payload"));
  } else {
    tasks = startChannel(ch);
  }
  bool burstEnded;
  OutputHandOff next;
  bool outputWaits = false;
  {
    std::lock_guard lock(mu_);
    // The requester, or a newer connection whose Welcome listed the
    // channel while it was starting (accept waits for starts only so long).
    const std::shared_ptr<conn>& answered = currentConn_;
    if (answered && !answered->closedLocked() &&
        (answered == start.requester || answered->awaitsSpawnedLocked(ch->id()))) {
      answered->appendControlLocked(jsonFrame(FrameSpawned, ch->id(), ch->spawnedLocked()));
      answered->announceLocked(ch->id());
    }
    burstEnded = endStartLocked();
    // The answer goes out now: written from here when the connection is
    // idle, which saves the writer task's wake-up, else by that task. The
    // output held back while starts ran is left to that task: copying a
    // batch of it first would hold the answer up.
    next = writeHereLocked(/*holdOutput=*/true);
    outputWaits = next.direct && startsRunning_ == 0 && outputBufferedLocked();
  }
  handOff(next);
  if (outputWaits) next.to->kick();
  if (!tasks.bodies.empty()) ch->proc().settleStart();
  // The channel's tasks start once the answer is out, where their threads'
  // wake-ups no longer delay it. Before the wait group lets go: the holder
  // may end once it is at zero.
  runChannelTasks(std::move(tasks));
  keepSpareTasks();
  if (shell_) prepareNextTerminal();
  starting_.done();
  if (burstEnded) platform::releaseFreeMemory();
}

bool holder::outputBufferedLocked() const {
  return std::any_of(channels_.begin(), channels_.end(), [](const auto& entry) {
    return entry.second->terminal() && !entry.second->outputLocked().empty();
  });
}

void holder::noThreadForStart(const SpawnStart& start) {
  starting_.done();
  failChannel(*start.ch, base::Error("start channel: no thread for its start"));
  std::lock_guard lock(mu_);
  (void)endStartLocked();
  kickLocked();  // output held back while starts ran goes out now
  const std::shared_ptr<conn>& requester = start.requester;
  if (requester && currentConn_ == requester && !requester->closedLocked()) {
    requester->queueLocked(jsonFrame(FrameSpawned, start.ch->id(), start.ch->spawnedLocked()));
    requester->announceLocked(start.ch->id());
  }
}

bool holder::startSpawnTask(std::function<void()> body) {
  base::Result<PendingTask> task = spareOrNewTask();
  if (!task) return false;
  task->run(std::move(body));
  return true;
}

base::Result<PendingTask> holder::spareOrNewTask() {
  {
    std::lock_guard lock(spareMu_);
    if (!spareTasks_.empty()) {
      PendingTask spare = std::move(spareTasks_.back());
      spareTasks_.pop_back();
      return spare;
    }
  }
  return PendingTask::start();
}

void holder::keepSpareTasks() {
  for (;;) {
    {
      std::lock_guard lock(spareMu_);
      if (spareTasks_.size() >= spareTaskCount) return;
    }
    base::Result<PendingTask> task = PendingTask::start();
    if (!task) return;  // the next start starts threads of its own, or fails then
    std::lock_guard lock(spareMu_);
    if (spareTasks_.size() >= spareTaskCount) return;
    spareTasks_.push_back(std::move(*task));
  }
}

void holder::input(std::uint32_t id, Bytes payload) {
  if (payload.empty()) return;
  std::shared_ptr<channel> ch;
  std::optional<Bytes> now;  // to be written at once
  {
    std::lock_guard lock(mu_);
    ch = channelLocked(id);
    if (!ch || ch->stateLocked() == channelEnded) return;
    if (ch->claimDirectInputLocked()) {
      now = std::move(payload);
    } else if (!ch->pushInputLocked(std::move(payload))) {
      return;
    }
  }
  if (!now) {
    // Woken after mu is released, the input writer finds mu free.
    ch->wakeInputWriter();
    return;
  }
  // Nothing is queued or being written: what the console takes without
  // waiting goes in now, saving the input writer's wake-up on a keystroke;
  // the rest waits in the queue, so a child that does not read its input
  // still never holds up the reader.
  base::Result<std::size_t> put = ch->proc().pty->tryWrite(*now);
  std::string_view rest(*now);
  if (put) rest.remove_prefix(*put);
  bool writerDue;
  {
    std::lock_guard lock(mu_);
    writerDue = ch->endDirectInputLocked(rest, !put);
  }
  if (!put) room_.notify_all();  // its input queue is gone
  if (writerDue) ch->wakeInputWriter();
}

void holder::resize(std::uint32_t id, const Bytes& payload) {
  Resize size;
  if (DecodeResize(payload, size) || size.Cols <= 0 || size.Rows <= 0) return;

  std::shared_ptr<channel> ch;
  channelState noted;
  {
    std::lock_guard lock(mu_);
    ch = channelLocked(id);
    if (!ch || !ch->resizeLocked({size.Cols, size.Rows})) return;
    noted = ch->stateLocked();
  }
  // A channel still starting picks the size up in startChannel.
  if (noted == channelRunning) ch->resizeConsole({size.Cols, size.Rows});
}

void holder::kill(std::uint32_t id, const Bytes& payload) {
  Kill request;
  if (!payload.empty() && DecodeKill(payload, request)) request = Kill{};
  const auto grace = std::chrono::milliseconds(std::clamp<std::int64_t>(
      request.GraceMs, 0, std::chrono::milliseconds(maxKillGrace).count()));
  std::vector<std::shared_ptr<channel>> live;
  {
    std::lock_guard lock(mu_);
    if (id != 0) {
      auto ch = channelLocked(id);
      if (!ch) return;
      live.push_back(ch);
    } else {
      if (!shell_) return;
      killingAll_ = true;
      for (std::uint32_t cid : channelIDsLocked()) {
        const auto& ch = channels_.at(cid);
        if (ch->stateLocked() != channelEnded) live.push_back(ch);
      }
    }
  }
  for (const auto& ch : live) {
    if (grace.count() > 0) {
      killChannelAfter(ch, grace);
    } else {
      killChannel(ch, killReasonKill);
    }
  }
  if (id != 0) return;

  // The kill-all: wait for the killed channels, all together at most the
  // grace and killWaitTimeout, then end the holder.
  startTask([this, grace, live = std::move(live)] {
    const MonoTime deadline = MonoClock::now() + grace + killWaitTimeout;
    for (const auto& ch : live) {
      if (!ch->ended().waitUntil(deadline)) break;
    }
    requestExit(0);
  });
}

void holder::killChannelAfter(const std::shared_ptr<channel>& ch, std::chrono::milliseconds grace) {
  channelState noted;
  {
    std::lock_guard lock(mu_);
    // Recorded now: however the child ends from here, a client's kill ended it.
    noted = ch->noteKillLocked(killReasonKill);
  }
  // A start is cancelled at once, as by any kill; an ended channel keeps its report.
  if (noted != channelRunning) return;
  // In a task of its own: a hang-up may wait (a console closing on Windows),
  // and so does the timer.
  startTask([ch, grace] {
    ch->hangUpProcess();
    if (!ch->ended().waitUntil(MonoClock::now() + grace)) ch->killProcess();
  });
}

void holder::killChannel(const std::shared_ptr<channel>& ch, const std::string& reason) {
  channelState noted;
  {
    std::lock_guard lock(mu_);
    noted = ch->noteKillLocked(reason);
  }
  if (noted == channelRunning) ch->killProcess();
}

void holder::exitAck(std::uint32_t id) {
  {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second->exitSentLocked()) return;
    channels_.erase(it);
  }
  if (shell_) {
    wakeSupervisor();
  } else {
    requestExit(0);
  }
}

// ---------------------------------------------------------------------------
// Output buffer.

void holder::appendOutput(channel& ch, std::string_view bytes) {
  if (bytes.empty()) return;
  OutputHandOff next;
  {
    std::lock_guard lock(mu_);
    if (!ch.outputLocked().append(bytes)) return;
    next = handOffLocked(bytes.size());
  }
  handOff(next);
}

void holder::commitOutput(channel& ch, std::size_t n) {
  OutputHandOff next;
  {
    std::lock_guard lock(mu_);
    if (!ch.outputLocked().commit(n) || n == 0) return;
    next = handOffLocked(n);
  }
  handOff(next);
}

holder::OutputHandOff holder::handOffLocked(std::size_t added) {
  // A little output while the connection is idle, as an echo is: written
  // from here, without waking the writer task. More is left to that task,
  // so that the drain goes back to reading at once.
  // While a start is under way output waits, and so does this.
  if (added > directWriteLimit || startsRunning_ > 0) return {currentConn_, std::nullopt};
  return writeHereLocked(/*holdOutput=*/false);
}

holder::OutputHandOff holder::writeHereLocked(bool holdOutput) {
  OutputHandOff next{currentConn_, std::nullopt};
  if (next.to && next.to->claimDirectWriteLocked()) {
    next.direct = next.to->collectLocked(channels_, holdOutput);
  }
  return next;
}

void holder::handOff(const OutputHandOff& next) {
  if (!next.to) return;
  if (!next.direct) {
    // Kicked once mu is released: woken under mu, the writer would at once
    // block again on mu in collect.
    next.to->kick();
    return;
  }
  writeDirect(next.to, next.direct->bytes);
}

void holder::writeDirect(const std::shared_ptr<conn>& c, std::string_view batch) {
  base::Result<std::size_t> put = batch.empty() ? std::size_t{0} : c->tryWrite(batch);
  if (!put) {
    // As after a failed write of the writer task: the batch's output is lost.
    writeFailed(c);
    return;
  }
  bool kick;
  {
    std::lock_guard lock(mu_);
    kick = c->directWrittenLocked(batch.substr(*put));
  }
  // For a reader that ended and waits for this report, and a flush that
  // waits for the control queue, which the collect emptied.
  room_.notify_all();
  if (kick) c->kick();
}

// The console is read straight into the channel's buffer: no copy on the way,
// and a silent child holds no read buffer at all, since the drain waits for
// output before it reserves room for it.
void holder::drain(const std::shared_ptr<channel>& ch) {
  ScopeExit done([&] { ch->drained().set(); });
  PseudoConsole& console = *ch->proc().pty;
  platform::releaseStackBelow();  // an idle channel's drain waits for long
  bool more = false;              // the last read filled its space: more is likely waiting
  for (;;) {
    if (!more && console.waitReadable()) return;
    std::span<char> space;
    {
      std::lock_guard lock(mu_);
      space = ch->outputLocked().reserve();
    }
    if (space.empty()) {
      // The stream has ended: what the console still yields is not kept.
      Bytes sink(4096, '\0');
      while (console.read(sink.data(), sink.size())) {
      }
      return;
    }
    base::Result<std::size_t> n = console.read(space.data(), space.size());
    commitOutput(*ch, n ? *n : 0);
    if (!n) return;
    more = *n == space.size();
  }
}

// ---------------------------------------------------------------------------
// Channel runtime.

namespace {

// How many task threads a started channel runs from the start: its waiter,
// and its drain, or its stdin writer and output check when it has them.
std::size_t startingTasks(const StartOptions& options, const ChannelSpec& spec) {
  if (options.kind == ChildKind::terminal) return 2;
  return 1 + (options.stdinPipe ? 1 : 0) + (spec.MaxOutputBytes > 0 ? 1 : 0);
}

}  // namespace

holder::ChannelTasks holder::startChannel(const std::shared_ptr<channel>& ch) {
  ChannelTasks tasks;
  tasks.ch = ch;
  base::Result<StartOptions> options = startOptions(ch->spec());
  if (!options) {
    failChannel(*ch, options.error());
    return tasks;
  }
  // The threads of the channel's tasks are had while the child waits to be
  // resumed, so that a refused thread still refuses the start: the child
  // never runs, and the Spawn fails with the reason. A shell holder keeps
  // them ready: the child tends to run only once this thread waits for it,
  // so a thread started here would delay it.
  std::vector<PendingTask>& threads = tasks.threads;
  base::Error noThread;
  const CancelProbe cancelProbe = [&] {
    {
      std::lock_guard lock(mu_);
      if (ch->cancelRequestedLocked()) return true;
    }
    for (std::size_t i = startingTasks(*options, ch->spec()); i > 0 && !noThread; --i) {
      base::Result<PendingTask> task = spareOrNewTask();
      if (task) {
        threads.push_back(std::move(*task));
      } else {
        noThread = task.error().wrap("start channel: no thread for its tasks");
      }
    }
    return static_cast<bool>(noThread);
  };
  base::Result<std::unique_ptr<process>> started = startProcess(cancelProbe, *options);
  if (!started) {
    failChannel(*ch, noThread ? noThread : started.error());
    tasks.threads.clear();
    return tasks;
  }
  const auto addTask = [&tasks](std::function<void()> body) {
    tasks.bodies.push_back(std::move(body));
  };
  const MonoTime start = now_();
  ch->setProcess(std::move(started.value()));
  process& proc = ch->proc();

  TerminalSize size;
  {
    std::lock_guard lock(mu_);
    tasks.cancelled = ch->markRunningLocked(proc);
    size = ch->sizeLocked();
  }

  // A Resize that arrived while starting. A request handled from now on
  // resizes the console itself under procMu; resizing under procMu as well
  // and reading the size again until it holds still leaves the console at the
  // size stored last, whichever of the two runs first.
  bool resized = ch->terminal() && size != ch->startSize();
  while (resized) {
    ch->resizeConsole(size);
    std::lock_guard lock(mu_);
    resized = ch->sizeLocked() != size;
    size = ch->sizeLocked();
  }

  if (ch->terminal() && proc.pty) {
    addTask([this, ch] { drain(ch); });
    // The input writer starts with the first input, so that a terminal
    // nobody types into costs no thread for it.
    std::weak_ptr<channel> weak = ch;
    std::lock_guard lock(mu_);
    ch->startInputWriterOnInputLocked([this, weak] {
      if (auto c = weak.lock())
        startTask([this, c] { inputWriter(c, terminalInput(*c->proc().pty)); });
    });
  } else if (ch->terminal()) {
    // A terminal start always yields a console; without one there is nothing
    // to read or write.
    ch->drained().set();
    std::lock_guard lock(mu_);
    ch->closeInputLocked();
  } else {
    if (proc.stdinPipe) {
      // The writer's own task closes the pipe end once it is done with it, so
      // the descriptor is never closed while a write may still use it.
      addTask([this, ch] {
        platform::File& pipe = *ch->proc().stdinPipe;
        inputWriter(ch, [&pipe](std::string_view data) { return pipe.writeAll(data); });
        (void)pipe.close();
      });
    } else {
      std::lock_guard lock(mu_);
      ch->closeInputLocked();
    }
    if (ch->spec().MaxOutputBytes > 0) {
      addTask([this, ch] { checkOutput(ch); });
    } else {
      closeAll(proc.readers);
    }
  }
  addTask([this, ch, start] { waitChannel(ch, start); });
  room_.notify_all();  // input queued while starting may have been dropped
  return tasks;
}

void holder::runChannelTasks(ChannelTasks tasks) {
  for (std::function<void()>& body : tasks.bodies) {
    if (tasks.threads.empty()) {
      startTask(std::move(body));  // a start that asked no probe
      continue;
    }
    tasks.threads.back().run(std::move(body));
    tasks.threads.pop_back();
  }
  if (tasks.cancelled) killChannel(tasks.ch, killReasonKill);
}

void holder::waitChannel(const std::shared_ptr<channel>& ch, MonoTime start) {
  platform::releaseStackBelow();  // it waits as long as the child runs
  process& proc = ch->proc();
  const std::int64_t code = proc.wait();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start);
  const bool descendants = proc.descendants();
  ch->releaseProcess();
  bool killedBefore;
  {
    std::lock_guard lock(mu_);
    ch->closeInputLocked();
    killedBefore = !ch->killedLocked().empty();
  }
  if (ch->terminal()) {
    if (proc.conpty && !killedBefore) awaitConsolePaint(*ch);
    proc.finishTerminal(ch->drained(), terminalDrainTimeout, ch);
  }
  {
    std::lock_guard lock(mu_);
    Exit report;
    report.Code = code;
    report.DurationMs = std::max<std::int64_t>(0, elapsed.count());
    report.Killed = ch->killedLocked();
    report.Descendants = descendants;
    ch->endLocked(std::move(report));
    kickLocked();
  }
  room_.notify_all();  // its input queue is gone
  wakeSupervisor();
}

void holder::inputWriter(const std::shared_ptr<channel>& ch,
                         const std::function<base::Error(std::string_view)>& writer) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::optional<Bytes> data = ch->waitInputLocked(lock);
    if (!data) return;
    lock.unlock();
    room_.notify_all();  // the queue shrank
    base::Error err = writer(*data);
    lock.lock();
    ch->inputWrittenLocked();
    if (err) {
      ch->closeInputLocked();
      lock.unlock();
      room_.notify_all();
      return;
    }
  }
}

void holder::checkOutput(const std::shared_ptr<channel>& ch) {
  process& proc = ch->proc();
  ScopeExit closeReaders([&] { closeAll(proc.readers); });
  MonoTime tick = MonoClock::now() + outputCheckInterval;
  for (;;) {
    if (ch->ended().waitUntil(tick)) return;
    tick += outputCheckInterval;
    if (proc.outputSize() <= ch->spec().MaxOutputBytes) continue;
    killChannel(ch, killReasonOutputLimit);
    ch->ended().wait();
    return;
  }
}

void holder::awaitConsolePaint(channel& ch) {
  const auto produced = [&] {
    std::lock_guard lock(mu_);
    return ch.outputLocked().produced();
  };
  const MonoTime deadline = MonoClock::now() + consolePaintLimit;
  std::uint64_t last = produced();
  MonoTime lastChange = MonoClock::now();
  for (;;) {
    const MonoTime t = MonoClock::now();
    if (t >= deadline || t - lastChange >= consolePaintQuiet) return;
    std::this_thread::sleep_for(10ms);
    const std::uint64_t current = produced();
    if (current != last) {
      last = current;
      lastChange = MonoClock::now();
    }
  }
}

void process::finishTerminal(const OneShotEvent& drained, std::chrono::milliseconds limit,
                             std::shared_ptr<const void> owner) {
  // The closer keeps the record's owner alive: the close may outlast the wait.
  startTask([this, owner = std::move(owner)] { closeTerminal(); });
  drained.waitUntil(MonoClock::now() + limit);
}

void process::closeTerminal() {
  if (pty) (void)pty->close();
}

}  // namespace velmar::holder
