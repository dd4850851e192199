// The holder: one per process. It owns the listener, the registered channels
// and the current connection, and runs the supervisor, the accept loop, the
// connections' reader tasks and every channel's tasks.
//
// Locks: `dispatchMu` before `mu`. `mu` guards the holder's, every
// connection's and every channel's mutable state (conn.h, channel.h); a
// channel's `procMu` and `mu` are never held together. Nothing takes
// `dispatchMu` while holding `mu`. A method whose name ends in Locked must be
// called with `mu` held.
//
// Operations live in holder.cpp (entry, supervisor, connections, dispatch),
// conn.cpp (the outbound writer) and channel.cpp (registry, requests and
// channel runtime); the output buffer is output_buffer.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/holder/channel.h"
#include "internal/holder/conn.h"
#include "internal/holder/protocol.h"
#include "internal/holder/task.h"
#include "internal/holder/wakeup.h"
#include "internal/platform/file.h"
#include "internal/platform/socket.h"

namespace velmar::holder {

using namespace std::chrono_literals;

// Fixed intervals and sizes.
inline constexpr auto helloTimeout = 60s;
inline constexpr auto shellIdleTimeout = 600s;
inline constexpr auto superviseInterval = 1s;
inline constexpr auto outputCheckInterval = 5s;
inline constexpr auto terminalDrainTimeout = 2s;
inline constexpr auto consolePaintQuiet = 100ms;
inline constexpr auto consolePaintLimit = 1s;
inline constexpr auto beforeKillDelay = 2s;
inline constexpr auto killWaitTimeout = 10s;
// The longest grace a Kill may ask for between the hang-up and the kill.
inline constexpr auto maxKillGrace = 3600s;
inline constexpr std::size_t maxLaunchDocument = 16777217;
inline constexpr std::size_t connReadBufferSize = 65536;
// Starts that run at once leave their scratch memory behind as free heap; at
// the end of a burst of this many it is handed back (a single start is not
// worth the allocator's walk over its heaps).
inline constexpr int burstOfStarts = 8;
// Output appended in one piece up to this size may be written to an idle
// connection by the drain itself (conn::claimDirectWriteLocked).
inline constexpr std::size_t directWriteLimit = 4096;
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::uint32_t launchChannelID = 1;

// Limits that keep a hostile or unlucky client from taking the holder down.
// How long accept waits for starting channels before it sends its Welcome
// anyway (with those channels still starting).
inline constexpr auto startingWaitLimit = 5s;
// How long shutdown gives the current connection's writer to send what is
// due (the last Exit frames) before it closes the socket.
inline constexpr auto shutdownFlushLimit = 2s;
// How long the end of a connection waits for the batch being written to be
// reported: a client that detached closes right after the Detached frame,
// a client taken over still reads what reached its socket, and a batch that
// reached the socket is no loss. Generous, since only a writer that is kept
// from running (a loaded machine) makes the wait last.
inline constexpr auto writeSettleLimit = 1s;
// Connections accepted and not yet past their Hello; one more closes the oldest.
inline constexpr std::size_t maxHandshakes = 16;
// Registered channels; a Spawn beyond them is refused. With start errors cut
// to maxStartErrorBytes, a Welcome listing all of them stays within a frame.
inline constexpr std::size_t maxChannels = 1024;
// The highest channel id: nextChannel, one above, must still fit.
inline constexpr std::uint32_t lastChannelID = 0xfffffffe;
static_assert(maxChannels * (maxStartErrorBytes + 512) < maxFramePayload,
              "a Welcome listing every channel fits into a frame");

// Reads the current time; replaceable so tests can set the clock.
using Clock = std::function<MonoTime()>;

class holder {
 public:
  holder(Launch launch, std::unique_ptr<platform::Listener> listener, Clock now);

  // What the supervisor's rules look at, as one snapshot (tests).
  struct Status {
    std::int64_t accepting = 0;
    std::int64_t connections = 0;
    bool hadHello = false;
    bool orphaning = false;
    bool exiting = false;
    MonoTime lastGone{};
  };
  Status status();

  // Takes `mu`, for callers of ...Locked methods outside the holder (tests).
  std::unique_lock<std::mutex> lockState() { return std::unique_lock(mu_); }

  // --- State helpers.
  void kickLocked();
  void wakeSupervisor();
  void requestExit(int code);
  bool connectedLocked() const;
  std::vector<std::uint32_t> channelIDsLocked() const;
  std::shared_ptr<channel> channelLocked(std::uint32_t id) const;
  // One above the highest channel id ever registered.
  std::uint32_t nextChannelLocked() const { return nextChannel_; }
  // The current or last installed connection; null before the first.
  std::shared_ptr<conn> currentConnLocked() const { return currentConn_; }

  // --- Supervisor.
  int run();
  std::pair<int, bool> supervise();  // (exit code, done)
  // Whether a tick is to hand free memory back now (see trimAfterBurst_).
  bool takeTrimDue();

  // --- Connections.
  // The most a Hello may carry: enough for the launch document's secret.
  std::uint32_t helloPayloadLimit() const { return helloLimit_; }
  std::shared_ptr<conn> accept(std::shared_ptr<platform::Stream> socket);
  void dropConn(const std::shared_ptr<conn>& c);
  // The write of the connection's batch failed: that batch is lost, and the
  // connection is dropped.
  void writeFailed(const std::shared_ptr<conn>& c);
  // The connection's reader ended (the client went away or sent something
  // invalid): drops it, after a detach once the last batch being written has
  // been reported (or writeSettleLimit passed).
  void readerEnded(const std::shared_ptr<conn>& c);
  void handle(const std::shared_ptr<conn>& c, std::uint8_t type, std::uint32_t channelID,
              Bytes payload);

  // --- The outbound writer (conn.cpp).
  OutboundBatch collect(conn& c);
  // The batch handed out last reached the socket.
  void batchWritten(conn& c);

  // --- Registry and requests (channel.cpp).
  std::shared_ptr<channel> registerChannel(std::uint32_t id, const ChannelSpec& spec);
  void failChannel(channel& ch, const base::Error& err);
  void spawn(const std::shared_ptr<conn>& c, std::uint32_t id, const Bytes& payload);
  void input(std::uint32_t id, Bytes payload);
  void resize(std::uint32_t id, const Bytes& payload);
  // `payload`: an optional Kill document; without one (or an invalid one) the
  // kill is immediate.
  void kill(std::uint32_t id, const Bytes& payload = {});
  void killChannel(const std::shared_ptr<channel>& ch, const std::string& reason);
  // Hangs a client-killed channel up now and kills what is left after `grace`.
  void killChannelAfter(const std::shared_ptr<channel>& ch, std::chrono::milliseconds grace);
  void exitAck(std::uint32_t id);

  // --- Output buffer and channel runtime (channel.cpp).
  void appendOutput(channel& ch, std::string_view bytes);
  // Appends the first `n` bytes of the space the drain reserved in the
  // channel's buffer (OutputBuffer::reserve) and kicks the writer.
  void commitOutput(channel& ch, std::size_t n);
  void inputWriter(const std::shared_ptr<channel>& ch,
                   const std::function<base::Error(std::string_view)>& writer);

  // For tests: waits until `deadline` for an exit code posted by requestExit
  // (and takes it), or for a supervisor wake-up.
  std::optional<int> takeExitRequest(MonoTime deadline) { return exitCh_.waitUntil(deadline); }
  bool takeSupervisorWake(MonoTime deadline) { return wake_.waitUntil(deadline); }
  // Spawns whose start has not finished; accept waits for none to be left.
  WaitGroup& startingSpawns() { return starting_; }

 private:
  // dropConn and writeFailed.
  void endConn(const std::shared_ptr<conn>& c, bool writeFailed);
  void orphan();
  void shutdown();
  void acceptLoop();
  void serveConn(const std::shared_ptr<platform::Stream>& socket, std::uint64_t handshake);
  // Reads the first frame: a Hello with the launch document's secret?
  bool authenticate(platform::Stream& socket, BufferedReader& reader);
  // Registers a new connection in its handshake, closing the oldest one when
  // there are maxHandshakes already; returns its number.
  std::uint64_t beginHandshake(const std::shared_ptr<platform::Stream>& socket);
  void endHandshake(std::uint64_t number);
  // After a dispatched frame: waits, holding no lock, while the connection's
  // answers or the input queue of the channel an Input frame went to is over
  // its limit. False once the connection is closed.
  bool waitForRoom(const std::shared_ptr<conn>& c, std::uint8_t type, std::uint32_t channelID);
  // Gives the connection's writer until `deadline` to send everything due.
  void flush(conn& c, MonoTime deadline);
  // A registered channel to start, counted in starting_: its Spawned goes to
  // `requester` (or, failing that, to a connection whose Welcome listed the
  // channel as starting).
  struct SpawnStart {
    std::shared_ptr<channel> ch;
    std::shared_ptr<conn> requester;
    base::Error decodeErr;
  };
  // Runs the start on a task of its own; failing to get a task fails the
  // channel.
  void startOnTask(const SpawnStart& start);
  // The checks and the registration of spawn; answers a refused Spawn and
  // gives nothing then.
  std::optional<SpawnStart> admitSpawn(const std::shared_ptr<conn>& c, std::uint32_t id,
                                       const Bytes& payload);
  // The spawn task: starts the channel and answers with Spawned.
  void runSpawnTask(const SpawnStart& start);
  // Fails a start that got no thread, and answers it.
  void noThreadForStart(const SpawnStart& start);
  // Reads and dispatches the frames of `c` from `reader` until the
  // connection ends. A Spawn is started on the reading thread itself, while
  // another thread reads on, so that no hand-over lies between the request
  // and the start.
  // `spawned`: the id of the Spawn after which the reading was handed over.
  void readFrames(const std::shared_ptr<conn>& c, const std::shared_ptr<platform::Stream>& socket,
                  const std::shared_ptr<BufferedReader>& reader,
                  std::optional<std::uint32_t> spawned);
  // Runs `body` on a spare task's thread, or on a new one; false when no
  // thread could be had.
  bool startSpawnTask(std::function<void()> body);
  // A spare task, or a new one: an error when the system refuses a thread.
  base::Result<PendingTask> spareOrNewTask();
  // Starts spare tasks up to spareTaskCount.
  void keepSpareTasks();
  // Counts a start in; counts it out, true when it ends a burst of at least
  // burstOfStarts starts (none is running any more). The output held back
  // while starts ran is the caller's to hand off.
  void beginStartLocked();
  bool endStartLocked();
  // A terminal channel has output buffered.
  bool outputBufferedLocked() const;
  // Counts a start in, in starting_ and in the burst.
  void countStartIn();
  void drain(const std::shared_ptr<channel>& ch);
  // After output was added to a buffer: the connection to hand it to, and
  // the batch when the one who added it writes it (handOffLocked decides).
  struct OutputHandOff {
    std::shared_ptr<conn> to;
    std::optional<OutboundBatch> direct;
  };
  OutputHandOff handOffLocked(std::size_t added);
  // The current connection, and the batch to write from here when it is idle
  // (claimDirectWriteLocked): with its output, or only its control frames.
  OutputHandOff writeHereLocked(bool holdOutput);
  void handOff(const OutputHandOff& next);
  // Writes a batch collected after claimDirectWriteLocked, without waiting;
  // the writer task gets what the socket did not take.
  void writeDirect(const std::shared_ptr<conn>& c, std::string_view batch);
  // The tasks that serve a started channel (its drain, input writer, output
  // check and waiter), with the threads had for them before its child ran;
  // they start with runChannelTasks, and so does a Kill that came meanwhile.
  struct ChannelTasks {
    std::shared_ptr<channel> ch;
    std::vector<PendingTask> threads;
    std::vector<std::function<void()>> bodies;
    bool cancelled = false;
  };
  ChannelTasks startChannel(const std::shared_ptr<channel>& ch);
  void runChannelTasks(ChannelTasks tasks);
  void waitChannel(const std::shared_ptr<channel>& ch, MonoTime start);
  void checkOutput(const std::shared_ptr<channel>& ch);
  void awaitConsolePaint(channel& ch);

  // Fixed at construction; read without a lock.
  const Launch launch_;
  const bool shell_;
  const std::unique_ptr<platform::Listener> ln_;  // null in unit tests
  const Clock now_;
  const MonoTime started_;
  const std::uint32_t helloLimit_;
  std::uint64_t pidStart_ = 0;
  ExitMailbox exitCh_;
  SignalSlot wake_;

  // Keeps frame dispatch and the accept procedure apart.
  std::mutex dispatchMu_;
  WaitGroup starting_;
  // A shell holder's threads for the next spawn task and the tasks of its
  // channel (a terminal's drain and waiter), started ahead so that a Spawn
  // waits for no thread start; each spawn task tops them up once it has
  // answered, and makes the next terminal ready (prepareNextTerminal). A lock
  // of its own, taken with no other held.
  static constexpr std::size_t spareTaskCount = 3;
  std::mutex spareMu_;
  std::vector<PendingTask> spareTasks_;

  // Connections in their handshake, oldest first; a lock of its own, taken
  // with no other held.
  struct Handshake {
    std::uint64_t number;
    std::weak_ptr<platform::Stream> socket;
  };
  std::mutex handshakeMu_;
  std::deque<Handshake> handshakes_;
  std::uint64_t handshakeCount_ = 0;

  std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<conn> currentConn_;  // the current or last installed connection
  std::int64_t accepting_ = 0;
  std::int64_t connections_ = 0;
  bool hadHello_ = false;
  MonoTime lastGone_{};
  ChannelMap channels_;
  std::uint32_t nextChannel_ = 1;
  bool orphaning_ = false;
  bool exiting_ = false;
  bool killingAll_ = false;  // a kill of every channel has begun
  // Starts running, and starts begun since none was running.
  int startsRunning_ = 0;
  int startsInBurst_ = 0;
  // When a burst of starts ended: a supervisor tick a full interval later
  // hands free memory back once more, after the output of the new channels
  // has gone out and its buffers were freed.
  std::optional<MonoTime> trimAfterBurst_;
  // Bound to mu_: wakes readers waiting for room (waitForRoom) and flush.
  std::condition_variable room_;
};

// holder.cpp: entry.
int Main(const std::vector<std::string>& args, platform::File& input);
int runHolder(platform::File& input);
// `now` reads the clock; the steady clock unless a test sets one.
std::unique_ptr<holder> newHolder(Launch launch, std::unique_ptr<platform::Listener> listener,
                                  Clock now = nullptr);

}  // namespace velmar::holder
