// The top of the holder: entry and launch document, the supervisor with its
// exit rules, orphaning and shutdown, and the client connections (accept
// loop, handshake, installation with takeover, dispatch, drop).
#include "internal/holder/holder.h"

#include <algorithm>
#include <thread>

#include "internal/buildinfo/version.h"
#include "internal/holder/launcher.h"
#include "internal/platform/program.h"

namespace velmar::holder {

namespace {

// Prints one start-up failure line to standard error.
void report(const std::string& text) {
  platform::writeStandardError("holder: " + text + "\n");
}

// Reads everything up to the end of the input or `limit` bytes, whichever
// comes first.
base::Result<Bytes> readLimited(base::ByteReader& input, std::size_t limit) {
  Bytes data;
  std::size_t chunk = 65536;
  while (data.size() < limit) {
    const std::size_t want = std::min(chunk, limit - data.size());
    const std::size_t at = data.size();
    data.resize(at + want);
    auto got = input.read(data.data() + at, want);
    if (!got) return got.error();
    data.resize(at + *got);
    if (*got == 0) break;
    chunk = std::min<std::size_t>(chunk * 2, 1 << 20);
  }
  return data;
}

// Equal lengths and equal bytes; the time taken depends only on the length.
bool secretsMatch(std::string_view given, std::string_view want) {
  if (given.size() != want.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ want[i]);
  }
  return diff == 0;
}

// Whether `gone` has reached an orphan limit of `limitSeconds` (> 0). A limit too
// large for the clock's range is never reached.
bool orphanLimitReached(MonoClock::duration gone, std::int64_t limitSeconds) {
  constexpr auto maxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(MonoClock::duration::max()).count();
  if (limitSeconds >= maxSeconds) return false;
  return gone >= std::chrono::seconds(limitSeconds);
}

}  // namespace

int Main(const std::vector<std::string>& args, platform::File& input) {
  if (!args.empty() && args.back() == "launch") {
    return runLauncher(std::vector<std::string>(args.begin(), args.end() - 1), input);
  }
  return runHolder(input);
}

int runHolder(platform::File& input) {
  auto data = readLimited(input, maxLaunchDocument);
  if (!data) {
    report("read launch document: " + data.error().text());
    return 2;
  }
  Launch launch;
  if (auto err = DecodeLaunch(*data, launch)) {
    report("launch document: " + err.text());
    return 2;
  }
  if (!launch.Secret || launch.Secret->empty() || launch.Socket.empty()) {
    report("launch document needs a secret and a socket");
    return 2;
  }
  // Writes to a child's pipe whose reader left must fail, not end the holder.
  platform::ignoreBrokenPipe();
  platform::limitAllocatorArenas();
  auto listener = platform::Listener::listen(launch.Socket);
  if (!listener) {
    report(listener.error().text());
    return 2;
  }
  // The holder lives until the process ends: its tasks hold references to it.
  holder* h = newHolder(std::move(launch), std::move(listener.value())).release();
  return h->run();
}

std::unique_ptr<holder> newHolder(Launch launch, std::unique_ptr<platform::Listener> listener,
                                  Clock now) {
  if (!now) now = [] { return MonoClock::now(); };
  return std::make_unique<holder>(std::move(launch), std::move(listener), std::move(now));
}

holder::holder(Launch launch, std::unique_ptr<platform::Listener> listener, Clock now)
    : launch_(std::move(launch)),
      shell_(!launch_.Channel.has_value()),
      ln_(std::move(listener)),
      now_(std::move(now)),
      started_(now_()),
      // The secret in base64, its key and room for anything a client adds.
      helloLimit_(
          static_cast<std::uint32_t>(4096 + 2 * (launch_.Secret ? launch_.Secret->size() : 0))) {
  auto start = processStart(currentProcessId());
  pidStart_ = start ? *start : 0;
}

holder::Status holder::status() {
  std::lock_guard lock(mu_);
  return Status{accepting_, connections_, hadHello_, orphaning_, exiting_, lastGone_};
}

// ---------------------------------------------------------------------------
// State helpers.

void holder::kickLocked() {
  if (currentConn_) currentConn_->kick();
}

void holder::wakeSupervisor() {
  wake_.post();
}

void holder::requestExit(int code) {
  exitCh_.post(code);
  // The supervisor waits on `wake` and looks into the mailbox on every wake-up.
  wake_.post();
}

bool holder::connectedLocked() const {
  return accepting_ > 0 || (currentConn_ && !currentConn_->closedLocked());
}

std::vector<std::uint32_t> holder::channelIDsLocked() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(channels_.size());
  for (const auto& entry : channels_)
    ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<channel> holder::channelLocked(std::uint32_t id) const {
  auto it = channels_.find(id);
  return it == channels_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Supervisor.

int holder::run() {
  if (ln_) startTask([this] { acceptLoop(); });
  if (shell_) {
    keepSpareTasks();
    prepareNextTerminal();
  }
  // A periodic tick; a tick the loop was too busy to take is dropped.
  MonoTime nextTick = MonoClock::now() + superviseInterval;
  for (;;) {
    const bool woken = wake_.waitUntil(nextTick);
    if (auto code = exitCh_.tryTake()) {
      shutdown();
      return *code;
    }
    if (!woken) {
      nextTick += superviseInterval;
      const MonoTime t = MonoClock::now();
      if (nextTick <= t) nextTick = t + superviseInterval;
    }
    auto [code, done] = supervise();
    if (done) {
      shutdown();
      return code;
    }
    if (!woken && takeTrimDue()) platform::releaseFreeMemory();
  }
}

bool holder::takeTrimDue() {
  std::lock_guard lock(mu_);
  if (!trimAfterBurst_ || startsRunning_ > 0 || now_() < *trimAfterBurst_) return false;
  trimAfterBurst_.reset();
  return true;
}

std::pair<int, bool> holder::supervise() {
  std::unique_lock lock(mu_);
  const MonoTime t = now_();
  if (!hadHello_) {
    if (accepting_ == 0 && t - started_ >= helloTimeout) {
      exiting_ = true;
      return {1, true};
    }
    return {0, false};
  }
  if (connectedLocked()) return {0, false};
  const auto gone = t - lastGone_;
  if (launch_.MaxOrphanSeconds > 0 && orphanLimitReached(gone, launch_.MaxOrphanSeconds)) {
    orphaning_ = true;
    lock.unlock();
    orphan();
    return {0, true};
  }
  if (shell_) {
    if (channels_.empty() && gone >= shellIdleTimeout) {
      exiting_ = true;
      return {0, true};
    }
    return {0, false};
  }
  auto launched = channelLocked(launchChannelID);
  if (launched && launched->exitLocked() && launched->killedLocked() == killReasonKill) {
    exiting_ = true;
    return {0, true};
  }
  return {0, false};
}

void holder::orphan() {
  std::vector<std::shared_ptr<channel>> live;
  {
    std::lock_guard lock(mu_);
    for (std::uint32_t id : channelIDsLocked()) {
      const auto& ch = channels_.at(id);
      if (ch->stateLocked() == channelEnded) continue;
      live.push_back(ch);
      const auto& farewell = ch->spec().BeforeKill;
      if (farewell && !farewell->empty()) ch->queueInputLocked(*farewell);
    }
  }
  if (!live.empty()) std::this_thread::sleep_for(beforeKillDelay);
  for (const auto& ch : live)
    killChannel(ch, killReasonKill);
  const MonoTime deadline = MonoClock::now() + killWaitTimeout;
  for (const auto& ch : live) {
    if (!ch->ended().waitUntil(deadline)) break;
  }
  {
    std::lock_guard lock(mu_);
    exiting_ = true;
  }
  if (!launch_.EndedMarker.empty()) (void)platform::touchFile(launch_.EndedMarker);
}

void holder::shutdown() {
  std::shared_ptr<conn> last;
  {
    std::lock_guard lock(mu_);
    exiting_ = true;
    last = currentConn_;
  }
  if (ln_) ln_->close();
  if (!last) return;
  // The last frames due, a kill-all's Exit reports among them, reach the
  // client unless it does not read them in time.
  flush(*last, MonoClock::now() + shutdownFlushLimit);
  last->closeSocket();
}

void holder::flush(conn& c, MonoTime deadline) {
  std::unique_lock lock(mu_);
  const std::uint64_t target = c.idleCollectsLocked() + 1;
  c.kick();
  room_.wait_until(lock, deadline, [&] {
    return c.closedLocked() || c.writerEndedLocked() || c.idleCollectsLocked() >= target;
  });
}

// ---------------------------------------------------------------------------
// Connections.

void holder::acceptLoop() {
  constexpr auto firstPause = std::chrono::milliseconds(5);
  constexpr auto longestPause = std::chrono::milliseconds(1000);
  auto pause = firstPause;
  const auto wait = [&] {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, longestPause);
  };
  for (;;) {
    auto socket = ln_->accept();
    if (socket) {
      pause = firstPause;
      std::shared_ptr<platform::Stream> s = std::move(socket.value());
      const std::uint64_t handshake = beginHandshake(s);
      // This thread serves the connection and the accepting goes on on a new
      // one, so that no hand-over lies between the connection and its Hello.
      // Without a thread this connection cannot be served; the next may be.
      if (tryStartTask([this] { acceptLoop(); })) {
        serveConn(s, handshake);
        return;
      }
      endHandshake(handshake);
      s->close();
      wait();
      continue;
    }
    const base::Error err = socket.error();
    if (err.is(base::ErrorKind::closed)) return;  // shutdown
    if (err.is(base::ErrorKind::timeout) || err.is(base::ErrorKind::interrupted)) continue;
    // Out of descriptors or memory, or a failure of the listening socket the
    // holder cannot tell apart from a passing one: keep accepting after a
    // pause, since ending here would leave a holder nobody can reach.
    wait();
  }
}

std::uint64_t holder::beginHandshake(const std::shared_ptr<platform::Stream>& socket) {
  std::shared_ptr<platform::Stream> oldest;
  std::uint64_t number;
  {
    std::lock_guard lock(handshakeMu_);
    if (handshakes_.size() >= maxHandshakes) {
      // The oldest had the longest time to say Hello; a valid client says it
      // at once, so silent sockets cannot keep it out.
      oldest = handshakes_.front().socket.lock();
      handshakes_.pop_front();
    }
    number = ++handshakeCount_;
    handshakes_.push_back(Handshake{number, socket});
  }
  if (oldest) oldest->close();
  return number;
}

void holder::endHandshake(std::uint64_t number) {
  std::lock_guard lock(handshakeMu_);
  auto it = std::find_if(handshakes_.begin(), handshakes_.end(),
                         [&](const Handshake& h) { return h.number == number; });
  if (it != handshakes_.end()) handshakes_.erase(it);
}

bool holder::authenticate(platform::Stream& socket, BufferedReader& reader) {
  socket.setReadDeadline(MonoClock::now() + helloTimeout);
  // Nothing larger than a Hello can be is read (or allocated) before the
  // secret is checked.
  auto first = ReadFrame(reader, helloLimit_);
  if (!first || first->Type != FrameHello) return false;
  Hello hello;
  if (DecodeHello(first->Payload, hello)) return false;
  // launch.Secret is present and non-empty (runHolder checks it).
  const std::string_view want = launch_.Secret ? std::string_view(*launch_.Secret) : "";
  const std::string_view given = hello.Secret ? std::string_view(*hello.Secret) : "";
  if (want.empty() || !secretsMatch(given, want)) return false;
  socket.clearReadDeadline();
  return true;
}

void holder::serveConn(const std::shared_ptr<platform::Stream>& socket, std::uint64_t handshake) {
  auto reader = std::make_shared<BufferedReader>(*socket, connReadBufferSize);
  const bool admitted = authenticate(*socket, *reader);
  endHandshake(handshake);
  if (!admitted) {
    socket->close();
    return;
  }

  auto c = accept(socket);
  if (!c) {
    socket->close();
    return;
  }
  if (!tryStartTask([c] { c->writeLoop(); })) {
    dropConn(c);
    return;
  }
  readFrames(c, socket, reader, std::nullopt);
}

void holder::readFrames(const std::shared_ptr<conn>& c,
                        const std::shared_ptr<platform::Stream>& socket,
                        const std::shared_ptr<BufferedReader>& reader,
                        std::optional<std::uint32_t> spawned) {
  // A reading handed over after a Spawn goes on where the previous thread
  // would have: after the wait for room.
  bool reading = !spawned || waitForRoom(c, FrameSpawn, *spawned);
  while (reading) {
    auto frame = ReadFrame(*reader);
    if (!frame) break;
    std::optional<SpawnStart> start;
    {
      std::unique_lock dispatch(dispatchMu_);
      bool current;
      {
        std::lock_guard lock(mu_);
        current = currentConn_ == c && !c->closedLocked();
      }
      if (!current) break;
      if (frame->Type == FrameSpawn) {
        start = admitSpawn(c, frame->Channel, frame->Payload);
      } else {
        handle(c, frame->Type, frame->Channel, std::move(frame->Payload));
      }
    }
    if (start) {
      // This thread becomes the spawn task; the reading goes on on another.
      const bool handedOver = startSpawnTask(
          [this, c, socket, reader, id = frame->Channel] { readFrames(c, socket, reader, id); });
      if (handedOver) {
        runSpawnTask(*start);
        return;
      }
      noThreadForStart(*start);
    }
    reading = waitForRoom(c, frame->Type, frame->Channel);
  }
  readerEnded(c);
  // A connection leaves its Welcome, batches and read buffer behind as free
  // heap; without this, clients that come and go keep it resident.
  platform::releaseFreeMemory();
}

bool holder::waitForRoom(const std::shared_ptr<conn>& c, std::uint8_t type,
                         std::uint32_t channelID) {
  std::unique_lock lock(mu_);
  const std::shared_ptr<channel> fed = type == FrameInput ? channelLocked(channelID) : nullptr;
  room_.wait(lock, [&] {
    if (c->closedLocked()) return true;
    return !c->controlBackloggedLocked() && !(fed && fed->inputBackloggedLocked());
  });
  return !c->closedLocked();
}

std::shared_ptr<conn> holder::accept(std::shared_ptr<platform::Stream> socket) {
  std::lock_guard dispatch(dispatchMu_);
  std::unique_lock lock(mu_);
  if (orphaning_ || exiting_) return nullptr;
  ++accepting_;
  if (const std::shared_ptr<conn> old = currentConn_; old && !old->closedLocked()) {
    // Losses its Welcome was to report, unsent, go to the new Welcome, and
    // so does the batch it is writing unless that write returns: then the
    // batch is in the old client's socket, where that client still reads
    // it. The close makes a write to a client that does not read fail at
    // once, so the wait is short unless the writer is kept from running.
    old->takeOverLocked(channels_);
    old->closeSocket();
    old->kick();
    room_.notify_all();
    room_.wait_until(lock, MonoClock::now() + writeSettleLimit,
                     [&] { return !old->writingLocked(); });
    old->closeLocked(channels_);  // what is still in flight
  }
  const bool firstHello = !hadHello_;
  hadHello_ = true;
  lock.unlock();

  // Spawns dispatched before now, and the launch channel on the first
  // hello, finish creating their child first, so that the Welcome reports how
  // each of them went. The wait is bounded, since frame dispatch waits with
  // it: a start that takes longer is listed as starting, and its Spawned
  // answer follows on this connection.
  if (firstHello && launch_.Channel) {
    std::shared_ptr<channel> launched = registerChannel(launchChannelID, *launch_.Channel);
    countStartIn();
    startOnTask({launched, nullptr, {}});
  }
  const bool startsPending = !starting_.waitUntil(MonoClock::now() + startingWaitLimit);

  lock.lock();
  --accepting_;
  ++connections_;
  auto c = newConn(*this, std::move(socket), connections_);
  Welcome welcome;
  welcome.Protocol = protocolVersion;
  welcome.HolderVersion = buildinfo::Version();
  welcome.HolderPid = currentProcessId();
  welcome.HolderPidStart = pidStart_;
  welcome.Connection = connections_;
  welcome.NextChannel = nextChannel_;
  c->queueWelcomeLocked(std::move(welcome), channels_, startsPending);
  currentConn_ = c;
  return c;
}

void holder::readerEnded(const std::shared_ptr<conn>& c) {
  {
    // A client that asked to detach goes as soon as it has the Detached
    // frame, which may be before the writer has reported that last batch as
    // written. The write ends soon either way: the client's end is closed,
    // or the drop below closes ours.
    std::unique_lock lock(mu_);
    room_.wait_until(lock, MonoClock::now() + writeSettleLimit, [&] {
      return c->closedLocked() || !c->detachedLocked() || !c->writingLocked();
    });
  }
  dropConn(c);
}

void holder::writeFailed(const std::shared_ptr<conn>& c) {
  endConn(c, true);
}

void holder::dropConn(const std::shared_ptr<conn>& c) {
  endConn(c, false);
}

void holder::endConn(const std::shared_ptr<conn>& c, bool writeFailed) {
  {
    std::lock_guard lock(mu_);
    if (writeFailed) c->writeFailedLocked(channels_);
    if (!c->closedLocked()) {
      c->closeLocked(channels_);
      if (currentConn_ == c) lastGone_ = now_();
    }
  }
  room_.notify_all();
  c->closeSocket();
  c->kick();
  wakeSupervisor();
}

void holder::handle(const std::shared_ptr<conn>& c, std::uint8_t type, std::uint32_t channelID,
                    Bytes payload) {
  switch (type) {
    case FrameInput:
      input(channelID, std::move(payload));
      break;
    case FrameResize:
      resize(channelID, payload);
      break;
    case FrameKill:
      kill(channelID, payload);
      break;
    case FrameExitAck:
      exitAck(channelID);
      break;
    case FrameSpawn:
      spawn(c, channelID, payload);
      break;
    case FrameDetach: {
      std::lock_guard lock(mu_);
      c->requestDetachLocked();
      break;
    }
    default:
      break;  // not a request: ignored without a reply
  }
}

}  // namespace velmar::holder
