// Channels: the registry and the client's requests, the bounded output buffer
// of terminal channels, and the tasks that run a channel from the start of its
// child to the report of its end.
#include <algorithm>
#include <string>
#include <thread>
#include <utility>

#include "internal/holder/state.h"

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

Frame spawnedFrame(std::uint32_t id, const Spawned& answer) {
  return jsonFrame(FrameSpawned, id, answer);
}

Frame spawnError(std::uint32_t id, std::string text) {
  Spawned answer;
  answer.Error = std::move(text);
  return spawnedFrame(id, answer);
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
    : h(owner), id(channelID), spec(std::move(channelSpec)), terminal(spec.Kind == "pty") {
  if (terminal) {
    cols = spec.Cols;
    rows = spec.Rows;
    if (cols <= 0 || rows <= 0) {
      cols = 80;
      rows = 24;
    }
  }
  startCols = cols;
  startRows = rows;
}

bool channel::pushInputLocked(Bytes bytes) {
  if (inputClosed) return false;
  input.push_back(std::move(bytes));
  if (startInputWriter) {
    auto start = std::move(startInputWriter);
    startInputWriter = nullptr;
    start();
  }
  return true;
}

void channel::queueInputLocked(Bytes bytes) {
  if (pushInputLocked(std::move(bytes))) inputCond.notify_all();
}

void channel::closeInputLocked() {
  inputClosed = true;
  startInputWriter = nullptr;
  input.clear();
  inputCond.notify_all();
}

std::size_t channel::takeOutputLocked(std::size_t limit, Bytes& out) {
  const std::size_t n = std::min(limit, static_cast<std::size_t>(bufLen));
  std::size_t need = n;
  out.reserve(out.size() + n);
  while (need > 0) {
    Bytes& oldest = buf.front();
    const std::size_t avail = oldest.size() - bufHeadOffset;
    const std::size_t take = std::min(avail, need);
    out.append(oldest, bufHeadOffset, take);
    need -= take;
    if (take == avail) {
      buf.pop_front();
      bufHeadOffset = 0;
    } else {
      bufHeadOffset += take;
    }
  }
  bufLen -= static_cast<std::int64_t>(n);
  consumed += n;
  return n;
}

// ---------------------------------------------------------------------------
// Registry and requests.

std::shared_ptr<channel> holder::registerChannel(std::uint32_t id, const ChannelSpec& spec) {
  auto ch = std::make_shared<channel>(*this, id, spec);
  std::lock_guard lock(mu);
  channels[id] = ch;
  if (id >= nextChannel) nextChannel = id + 1;
  return ch;
}

void holder::failChannel(channel& ch, const base::Error& err) {
  std::lock_guard lock(mu);
  ch.startErr = err.text();
  ch.state = channelEnded;
  ch.streamDone = true;
  Exit report;
  report.Code = -1;
  report.Killed = ch.killed;
  ch.exit = std::move(report);
  ch.closeInputLocked();
  ch.ended.set();
  kickLocked();
}

void holder::spawn(const std::shared_ptr<struct conn>& c, std::uint32_t id, const Bytes& payload) {
  {
    std::lock_guard lock(mu);
    if (!shell) {
      c->queueLocked(spawnError(id, "not a shell holder"));
      return;
    }
    if (id == 0 || id < c->welcomeNext || id <= c->maxSpawn || channels.count(id) != 0) {
      c->queueLocked(spawnError(id, "invalid channel id " + std::to_string(id)));
      return;
    }
    c->maxSpawn = id;
  }

  ChannelSpec spec;
  base::Error decodeErr = DecodeChannelSpec(payload, spec);
  std::shared_ptr<channel> ch = registerChannel(id, spec);
  starting.add();
  startTask([this, c, id, ch, decodeErr] {
    ScopeExit done([this] { starting.done(); });
    if (decodeErr) {
      failChannel(*ch, decodeErr.wrap("spawn payload"));
    } else {
      startChannel(ch);
    }
    std::lock_guard lock(mu);
    if (conn != c || c->closed) return;
    if (!ch->startErr.empty()) {
      c->queueLocked(spawnError(id, ch->startErr));
    } else {
      Spawned answer;
      answer.Pid = ch->pid;
      answer.PidStart = ch->pidStart;
      c->queueLocked(spawnedFrame(id, answer));
    }
    c->announced.insert(id);
    c->kick();
  });
}

void holder::input(std::uint32_t id, Bytes payload) {
  if (payload.empty()) return;
  std::shared_ptr<channel> ch;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(id);
    if (it == channels.end() || it->second->state == channelEnded) return;
    if (!it->second->pushInputLocked(std::move(payload))) return;
    ch = it->second;
  }
  // Woken after mu is released, the input writer finds mu free.
  ch->inputCond.notify_all();
}

void holder::resize(std::uint32_t id, const Bytes& payload) {
  Resize size;
  if (DecodeResize(payload, size) || size.Cols <= 0 || size.Rows <= 0) return;

  std::shared_ptr<channel> ch;
  channelState noted;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(id);
    if (it == channels.end()) return;
    ch = it->second;
    if (!ch->terminal || ch->state == channelEnded) return;
    ch->cols = size.Cols;
    ch->rows = size.Rows;
    noted = ch->state;
  }
  // A channel still starting picks the size up in startChannel.
  if (noted != channelRunning) return;
  std::lock_guard procLock(ch->procMu);
  if (!ch->procEnded && ch->proc && ch->proc->pty) {
    (void)ch->proc->pty->resize(size.Cols, size.Rows);
  }
}

void holder::kill(std::uint32_t id) {
  std::vector<std::shared_ptr<channel>> live;
  {
    std::lock_guard lock(mu);
    if (id != 0) {
      auto it = channels.find(id);
      if (it == channels.end()) return;
      live.push_back(it->second);
    } else {
      if (!shell) return;
      for (std::uint32_t cid : channelIDsLocked()) {
        const auto& ch = channels.at(cid);
        if (ch->state != channelEnded) live.push_back(ch);
      }
    }
  }
  for (const auto& ch : live)
    killChannel(ch, killReasonKill);
  if (id != 0) return;

  // The kill-all: wait for the killed channels, all together at most
  // killWaitTimeout, then end the holder.
  startTask([this, live = std::move(live)] {
    const MonoTime deadline = MonoClock::now() + killWaitTimeout;
    for (const auto& ch : live) {
      if (!ch->ended.waitUntil(deadline)) break;
    }
    requestExit(0);
  });
}

void holder::killChannel(const std::shared_ptr<channel>& ch, const std::string& reason) {
  channelState noted;
  {
    std::lock_guard lock(mu);
    if (ch->state == channelEnded) return;
    if (ch->state == channelStarting) ch->cancel = true;
    if (ch->killed.empty()) ch->killed = reason;
    noted = ch->state;
  }
  if (noted != channelRunning) return;
  std::lock_guard procLock(ch->procMu);
  if (!ch->procEnded && ch->proc) ch->proc->kill();
}

void holder::exitAck(std::uint32_t id) {
  {
    std::lock_guard lock(mu);
    auto it = channels.find(id);
    if (it == channels.end() || !it->second->exitSent) return;
    channels.erase(it);
  }
  if (shell) {
    wakeSupervisor();
  } else {
    requestExit(0);
  }
}

// ---------------------------------------------------------------------------
// Output buffer.

void holder::appendOutput(channel& ch, std::string_view bytes) {
  if (bytes.empty()) return;
  // The writer is kicked once mu is released: woken under mu, it would at
  // once block again on mu in collect.
  std::shared_ptr<struct conn> writer;
  ScopeExit kick([&] {
    if (writer) writer->kick();
  });
  std::lock_guard lock(mu);
  if (ch.streamDone) return;
  writer = conn;
  const auto len = static_cast<std::int64_t>(bytes.size());
  ch.produced += bytes.size();
  if (len >= maxBufferedOutput) {
    // Everything buffered and the front of this append would be trimmed at
    // once: keep only the newest maxBufferedOutput bytes, copying nothing else.
    if (len > maxBufferedOutput || ch.bufLen > 0) ch.gap = true;
    ch.consumed += static_cast<std::uint64_t>(ch.bufLen + len - maxBufferedOutput);
    ch.buf.clear();
    ch.bufHeadOffset = 0;
    ch.buf.emplace_back(bytes.substr(bytes.size() - static_cast<std::size_t>(maxBufferedOutput)));
    ch.bufLen = maxBufferedOutput;
    return;
  }
  ch.buf.emplace_back(bytes);
  ch.bufLen += len;
  while (ch.bufLen > maxBufferedOutput) {
    const auto excess = static_cast<std::size_t>(ch.bufLen - maxBufferedOutput);
    const std::size_t oldest = ch.buf.front().size() - ch.bufHeadOffset;
    const std::size_t drop = std::min(oldest, excess);
    if (drop == oldest) {
      ch.buf.pop_front();
      ch.bufHeadOffset = 0;
    } else {
      ch.bufHeadOffset += drop;
    }
    ch.bufLen -= static_cast<std::int64_t>(drop);
    ch.consumed += drop;
    ch.gap = true;
  }
}

void holder::drain(const std::shared_ptr<channel>& ch) {
  ScopeExit done([&] { ch->drained.set(); });
  PseudoConsole& console = *ch->proc->pty;
  // Left uninitialised: an idle channel keeps only the pages its reads touched.
  const std::unique_ptr<char[]> readBuf(new char[drainReadSize]);
  for (;;) {
    base::Result<std::size_t> n = console.read(readBuf.get(), drainReadSize);
    if (!n) return;
    if (*n > 0) appendOutput(*ch, std::string_view(readBuf.get(), *n));
  }
}

// ---------------------------------------------------------------------------
// Channel runtime.

void holder::startChannel(const std::shared_ptr<channel>& ch) {
  const CancelProbe cancelProbe = [this, ch] {
    std::lock_guard lock(mu);
    return ch->cancel;
  };
  base::Result<std::unique_ptr<process>> started = startProcess(cancelProbe, ch->spec);
  if (!started) {
    failChannel(*ch, started.error());
    return;
  }
  const MonoTime start = now();
  {
    std::lock_guard procLock(ch->procMu);
    ch->proc = std::move(started.value());
  }
  process& proc = *ch->proc;

  bool cancelled;
  bool resized;
  std::int64_t cols;
  std::int64_t rows;
  {
    std::lock_guard lock(mu);
    ch->state = channelRunning;
    ch->pid = proc.pid;
    ch->pidStart = proc.pidStart;
    ch->conpty = proc.conpty;
    cancelled = ch->cancel;
    resized = ch->terminal && (ch->cols != ch->startCols || ch->rows != ch->startRows);
    cols = ch->cols;
    rows = ch->rows;
  }

  // A Resize that arrived while starting. A request handled from now on
  // resizes the console itself under procMu; resizing under procMu as well
  // and reading the size again until it holds still leaves the console at the
  // size stored last, whichever of the two runs first.
  while (resized && proc.pty) {
    {
      std::lock_guard procLock(ch->procMu);
      (void)proc.pty->resize(cols, rows);
    }
    std::lock_guard lock(mu);
    resized = ch->cols != cols || ch->rows != rows;
    cols = ch->cols;
    rows = ch->rows;
  }

  if (ch->terminal && proc.pty) {
    startTask([this, ch] { drain(ch); });
    // The input writer starts with the first input, so that a terminal
    // nobody types into costs no thread for it.
    std::weak_ptr<channel> weak = ch;
    std::lock_guard lock(mu);
    if (!ch->inputClosed) {
      ch->startInputWriter = [this, weak] {
        if (auto c = weak.lock())
          startTask([this, c] { inputWriter(c, terminalInput(*c->proc->pty)); });
      };
      if (!ch->input.empty()) {
        auto start = std::move(ch->startInputWriter);
        ch->startInputWriter = nullptr;
        start();
      }
    }
  } else if (ch->terminal) {
    // A terminal start always yields a console; without one there is nothing
    // to read or write.
    ch->drained.set();
    std::lock_guard lock(mu);
    ch->closeInputLocked();
  } else {
    if (proc.stdinPipe) {
      // The writer's own task closes the pipe end once it is done with it, so
      // the descriptor is never closed while a write may still use it.
      startTask([this, ch] {
        platform::File& pipe = *ch->proc->stdinPipe;
        inputWriter(ch, [&pipe](std::string_view data) { return pipe.writeAll(data); });
        (void)pipe.close();
      });
    } else {
      std::lock_guard lock(mu);
      ch->closeInputLocked();
    }
    if (ch->spec.MaxOutputBytes > 0) {
      startTask([this, ch] { checkOutput(ch); });
    } else {
      closeAll(proc.readers);
    }
  }
  startTask([this, ch, start] { waitChannel(ch, start); });

  if (cancelled) killChannel(ch, killReasonKill);
}

void holder::waitChannel(const std::shared_ptr<channel>& ch, MonoTime start) {
  process& proc = *ch->proc;
  const std::int64_t code = proc.wait();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - start);
  const bool descendants = proc.descendants();
  {
    std::lock_guard procLock(ch->procMu);
    ch->procEnded = true;
    proc.release();
  }
  bool killedBefore;
  {
    std::lock_guard lock(mu);
    ch->closeInputLocked();
    killedBefore = !ch->killed.empty();
  }
  if (ch->terminal) {
    if (proc.conpty && !killedBefore) awaitConsolePaint(*ch);
    proc.finishTerminal(ch->drained, terminalDrainTimeout, ch);
  }
  {
    std::lock_guard lock(mu);
    ch->streamDone = true;
    ch->state = channelEnded;
    Exit report;
    report.Code = code;
    report.DurationMs = std::max<std::int64_t>(0, elapsed.count());
    report.Killed = ch->killed;
    report.Descendants = descendants;
    ch->exit = std::move(report);
    ch->ended.set();
    kickLocked();
  }
  wakeSupervisor();
}

void holder::inputWriter(const std::shared_ptr<channel>& ch,
                         const std::function<base::Error(std::string_view)>& writer) {
  std::unique_lock lock(mu);
  for (;;) {
    ch->inputCond.wait(lock, [&] { return !ch->input.empty() || ch->inputClosed; });
    if (ch->inputClosed) return;
    Bytes data = std::move(ch->input.front());
    ch->input.pop_front();
    lock.unlock();
    base::Error err = writer(data);
    lock.lock();
    if (err) {
      ch->closeInputLocked();
      return;
    }
  }
}

void holder::checkOutput(const std::shared_ptr<channel>& ch) {
  process& proc = *ch->proc;
  ScopeExit closeReaders([&] { closeAll(proc.readers); });
  MonoTime tick = MonoClock::now() + outputCheckInterval;
  for (;;) {
    if (ch->ended.waitUntil(tick)) return;
    tick += outputCheckInterval;
    if (proc.outputSize() <= ch->spec.MaxOutputBytes) continue;
    killChannel(ch, killReasonOutputLimit);
    ch->ended.wait();
    return;
  }
}

void holder::awaitConsolePaint(channel& ch) {
  const MonoTime deadline = MonoClock::now() + consolePaintLimit;
  std::uint64_t last;
  {
    std::lock_guard lock(mu);
    last = ch.produced;
  }
  MonoTime lastChange = MonoClock::now();
  for (;;) {
    const MonoTime t = MonoClock::now();
    if (t >= deadline || t - lastChange >= consolePaintQuiet) return;
    std::this_thread::sleep_for(10ms);
    std::uint64_t current;
    {
      std::lock_guard lock(mu);
      current = ch.produced;
    }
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
