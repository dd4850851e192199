// The top of the holder: entry and launch document, the supervisor with its
// exit rules, orphaning and shutdown, and the client connections (accept
// loop, handshake, installation with takeover, dispatch, drop).
#include <algorithm>
#include <thread>

#include "internal/buildinfo/version.h"
#include "internal/holder/launcher.h"
#include "internal/holder/state.h"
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
  auto listener = platform::Listener::listen(launch.Socket);
  if (!listener) {
    report(listener.error().text());
    return 2;
  }
  // The holder lives until the process ends: its tasks hold references to it.
  holder* h = newHolder(std::move(launch), std::move(listener.value())).release();
  return h->run();
}

std::unique_ptr<holder> newHolder(Launch launch, std::unique_ptr<platform::Listener> listener) {
  auto h = std::make_unique<holder>();
  h->shell = !launch.Channel.has_value();
  h->launch = std::move(launch);
  h->ln = std::move(listener);
  h->started = h->now();
  auto start = processStart(currentProcessId());
  h->pidStart = start ? *start : 0;
  return h;
}

// ---------------------------------------------------------------------------
// State helpers.

void holder::kickLocked() {
  if (conn) conn->kick();
}

void holder::wakeSupervisor() {
  wake.post();
}

void holder::requestExit(int code) {
  exitCh.post(code);
  // The supervisor waits on `wake` and looks into the mailbox on every wake-up.
  wake.post();
}

bool holder::connectedLocked() const {
  return accepting > 0 || (conn && !conn->closed);
}

std::vector<std::uint32_t> holder::channelIDsLocked() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(channels.size());
  for (const auto& entry : channels)
    ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---------------------------------------------------------------------------
// Supervisor.

int holder::run() {
  if (ln) startTask([this] { acceptLoop(); });
  // A periodic tick; a tick the loop was too busy to take is dropped.
  MonoTime nextTick = MonoClock::now() + superviseInterval;
  for (;;) {
    const bool woken = wake.waitUntil(nextTick);
    if (auto code = exitCh.tryTake()) {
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
  }
}

std::pair<int, bool> holder::supervise() {
  std::unique_lock lock(mu);
  const MonoTime t = now();
  if (!hadHello) {
    if (accepting == 0 && t - started >= helloTimeout) {
      exiting = true;
      return {1, true};
    }
    return {0, false};
  }
  if (connectedLocked()) return {0, false};
  const auto gone = t - lastGone;
  if (launch.MaxOrphanSeconds > 0 && orphanLimitReached(gone, launch.MaxOrphanSeconds)) {
    orphaning = true;
    lock.unlock();
    orphan();
    return {0, true};
  }
  if (shell) {
    if (channels.empty() && gone >= shellIdleTimeout) {
      exiting = true;
      return {0, true};
    }
    return {0, false};
  }
  auto it = channels.find(launchChannelID);
  if (it != channels.end() && it->second->exit && it->second->killed == killReasonKill) {
    exiting = true;
    return {0, true};
  }
  return {0, false};
}

void holder::orphan() {
  std::vector<std::shared_ptr<channel>> live;
  {
    std::lock_guard lock(mu);
    for (std::uint32_t id : channelIDsLocked()) {
      const auto& ch = channels.at(id);
      if (ch->state == channelEnded) continue;
      live.push_back(ch);
      if (ch->spec.BeforeKill && !ch->spec.BeforeKill->empty()) {
        ch->queueInputLocked(*ch->spec.BeforeKill);
      }
    }
  }
  if (!live.empty()) std::this_thread::sleep_for(beforeKillDelay);
  for (const auto& ch : live)
    killChannel(ch, killReasonKill);
  const MonoTime deadline = MonoClock::now() + killWaitTimeout;
  for (const auto& ch : live) {
    if (!ch->ended.waitUntil(deadline)) break;
  }
  {
    std::lock_guard lock(mu);
    exiting = true;
  }
  if (!launch.EndedMarker.empty()) (void)platform::touchFile(launch.EndedMarker);
}

void holder::shutdown() {
  std::shared_ptr<struct conn> last;
  {
    std::lock_guard lock(mu);
    exiting = true;
    last = conn;
  }
  if (ln) ln->close();
  if (last && last->nc) last->nc->close();
}

// ---------------------------------------------------------------------------
// Connections.

void holder::acceptLoop() {
  constexpr auto firstPause = std::chrono::milliseconds(5);
  constexpr auto longestPause = std::chrono::milliseconds(1000);
  auto pause = firstPause;
  for (;;) {
    auto socket = ln->accept();
    if (socket) {
      pause = firstPause;
      startTask([this, s = std::move(socket.value())] { serveConn(s); });
      continue;
    }
    const base::Error err = socket.error();
    if (err.is(base::ErrorKind::timeout) || err.is(base::ErrorKind::interrupted)) continue;
    // Out of descriptors or memory: the shortage passes once connections or
    // children end, so keep accepting instead of locking every client out.
    if (err.is(base::ErrorKind::resourceShortage)) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, longestPause);
      continue;
    }
    return;
  }
}

void holder::serveConn(const std::shared_ptr<platform::Stream>& socket) {
  BufferedReader reader(*socket, connReadBufferSize);
  socket->setReadDeadline(MonoClock::now() + helloTimeout);
  auto first = ReadFrame(reader);
  if (!first || first->Type != FrameHello) {
    socket->close();
    return;
  }
  Hello hello;
  if (DecodeHello(first->Payload, hello)) {
    socket->close();
    return;
  }
  // launch.Secret is present and non-empty (runHolder checks it).
  const std::string_view want = launch.Secret ? std::string_view(*launch.Secret) : "";
  const std::string_view given = hello.Secret ? std::string_view(*hello.Secret) : "";
  if (want.empty() || !secretsMatch(given, want)) {
    socket->close();
    return;
  }
  socket->clearReadDeadline();

  auto c = accept(socket);
  if (!c) {
    socket->close();
    return;
  }
  startTask([c] { c->writeLoop(); });

  for (;;) {
    auto frame = ReadFrame(reader);
    if (!frame) break;
    std::unique_lock dispatch(dispatchMu);
    bool current;
    {
      std::lock_guard lock(mu);
      current = conn == c && !c->closed;
    }
    if (!current) break;
    handle(c, frame->Type, frame->Channel, std::move(frame->Payload));
  }
  dropConn(c);
}

std::shared_ptr<struct conn> holder::accept(std::shared_ptr<platform::Stream> socket) {
  std::lock_guard dispatch(dispatchMu);
  std::unique_lock lock(mu);
  if (orphaning || exiting) return nullptr;
  ++accepting;
  if (conn && !conn->closed) {
    // Losses its Welcome was to report, unsent, and those of the batch it
    // is writing go to the new Welcome.
    closeConnLocked(*conn);
    if (conn->nc) conn->nc->close();
    conn->kick();
  }
  const bool firstHello = !hadHello;
  hadHello = true;
  lock.unlock();

  // Spawns dispatched before now finish creating their child first, so the
  // Welcome reports how each of them went.
  starting.wait();
  if (firstHello && launch.Channel) {
    auto ch = registerChannel(launchChannelID, *launch.Channel);
    startChannel(ch);
  }

  lock.lock();
  --accepting;
  ++connections;
  auto c = newConn(*this, std::move(socket), connections);
  c->welcomeNext = nextChannel;
  Welcome welcome;
  welcome.Protocol = protocolVersion;
  welcome.HolderVersion = buildinfo::Version();
  welcome.HolderPid = currentProcessId();
  welcome.HolderPidStart = pidStart;
  welcome.Connection = connections;
  welcome.NextChannel = nextChannel;
  for (std::uint32_t id : channelIDsLocked()) {
    channel& ch = *channels.at(id);
    welcome.Channels.push_back(
        WelcomeChannel{id, ch.pid, ch.pidStart, ch.conpty, ch.cols, ch.rows, ch.gap, ch.startErr});
    if (ch.gap) c->welcomeGaps.push_back(id);
    ch.gap = false;
    c->announced.insert(id);
    if (ch.bufLen > 0) c->watermark[id] = ch.produced;
  }
  c->control.push_back(jsonFrame(FrameWelcome, 0, welcome));
  conn = c;
  c->kick();
  return c;
}

void holder::dropConn(const std::shared_ptr<struct conn>& c) {
  {
    std::lock_guard lock(mu);
    if (!c->closed) {
      closeConnLocked(*c);
      if (conn == c) lastGone = now();
    }
  }
  if (c->nc) c->nc->close();
  c->kick();
  wakeSupervisor();
}

void holder::handle(const std::shared_ptr<struct conn>& c, std::uint8_t type,
                    std::uint32_t channelID, Bytes payload) {
  switch (type) {
    case FrameInput:
      input(channelID, std::move(payload));
      break;
    case FrameResize:
      resize(channelID, payload);
      break;
    case FrameKill:
      kill(channelID);
      break;
    case FrameExitAck:
      exitAck(channelID);
      break;
    case FrameSpawn:
      spawn(c, channelID, payload);
      break;
    case FrameDetach: {
      std::lock_guard lock(mu);
      c->detachRequested = true;
      c->kick();
      break;
    }
    default:
      break;  // not a request: ignored without a reply
  }
}

}  // namespace velmar::holder
