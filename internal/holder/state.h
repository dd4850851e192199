// The holder's records: one `holder` per process, one `conn` per installed
// client connection, one `channel` per registered channel (its `process` is in
// child.h), with the lock that guards each field.
//
// Locks: `holder.dispatchMu` before `holder.mu`. `mu` and a channel's `procMu`
// are never held together. Nothing takes `dispatchMu` while holding `mu`.
// A method whose name ends in Locked must be called with `mu` held.
//
// Operations live in holder.cpp (entry, supervisor, connections, dispatch),
// conn.cpp (the outbound writer) and channel.cpp (registry, requests, output
// buffer and channel runtime).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/holder/child.h"
#include "internal/holder/protocol.h"
#include "internal/holder/wakeup.h"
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
inline constexpr std::size_t maxLaunchDocument = 16777217;
inline constexpr std::int64_t maxBufferedOutput = 8388608;
inline constexpr std::size_t outputChunkSize = 262144;
inline constexpr std::size_t drainReadSize = 32768;
inline constexpr std::size_t connReadBufferSize = 65536;
inline constexpr std::int64_t protocolVersion = 1;
inline constexpr std::uint32_t launchChannelID = 1;

inline const std::string killReasonKill = "kill";
inline const std::string killReasonOutputLimit = "output-limit";

enum channelState : int {
  channelStarting = 0,
  channelRunning = 1,
  channelEnded = 2,
};

struct holder;

struct conn : std::enable_shared_from_this<conn> {
  conn(holder& owner, std::shared_ptr<platform::Stream> socket, std::int64_t n)
      : h(owner), nc(std::move(socket)), number(n) {}

  // Fixed before the record is published.
  holder& h;
  std::shared_ptr<platform::Stream> nc;  // null in unit tests
  const std::int64_t number;
  SignalSlot signal;
  std::uint32_t welcomeNext = 0;

  // Guarded by holder.mu.
  bool closed = false;
  bool detachRequested = false;
  bool detached = false;
  std::vector<Frame> control;
  std::set<std::uint32_t> announced;
  std::set<std::uint32_t> exitSent;
  std::map<std::uint32_t, std::uint64_t> watermark;
  bool caughtUpSent = false;
  std::uint32_t maxSpawn = 0;
  // Channels whose lost output the queued Welcome reports; the loss is
  // recorded again should the Welcome never be written.
  std::vector<std::uint32_t> welcomeGaps;
  // Channels whose output or loss report is in the batch being written,
  // until the write returns: closing the connection meanwhile loses them.
  std::vector<std::uint32_t> inFlight;

  // Wakes this connection's writer task; with or without mu.
  void kick() { signal.post(); }
  // Appends a control frame and kicks the writer.
  void queueLocked(Frame frame);
  // The writer task's body.
  void writeLoop();
};

struct channel {
  channel(holder& owner, std::uint32_t channelID, ChannelSpec channelSpec);

  // Fixed at registration.
  holder& h;
  const std::uint32_t id;
  const ChannelSpec spec;
  const bool terminal;
  std::int64_t startCols = 0;
  std::int64_t startRows = 0;
  std::condition_variable inputCond;  // bound to holder.mu
  OneShotEvent drained;
  OneShotEvent ended;

  // Guarded by holder.mu.
  channelState state = channelStarting;
  bool cancel = false;
  std::string killed;
  std::string startErr;
  std::int64_t pid = 0;
  std::uint64_t pidStart = 0;
  bool conpty = false;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::deque<Bytes> buf;          // oldest chunk first
  std::size_t bufHeadOffset = 0;  // bytes already removed from the front of buf.front()
  std::int64_t bufLen = 0;
  std::uint64_t produced = 0;
  std::uint64_t consumed = 0;
  bool gap = false;
  bool streamDone = false;
  std::optional<Exit> exit;
  bool exitSent = false;
  std::deque<Bytes> input;
  bool inputClosed = false;
  // Starts the input writer; set from the start until the first input
  // arrives or the input is closed.
  std::function<void()> startInputWriter;

  // Guarded by procMu; proc is written once, before state becomes channelRunning,
  // so the channel's own tasks read it without a lock.
  std::mutex procMu;
  std::unique_ptr<process> proc;
  bool procEnded = false;

  void queueInputLocked(Bytes bytes);
  // Queues without waking the input writer; false when the input is closed.
  bool pushInputLocked(Bytes bytes);
  void closeInputLocked();
  // Removes up to `limit` bytes from the front of buf and appends them to `out`;
  // returns how many were taken.
  std::size_t takeOutputLocked(std::size_t limit, Bytes& out);
};

// Reads the current time; replaceable so tests can set the clock.
using Clock = std::function<MonoTime()>;

struct holder {
  // Fixed at construction (read without a lock).
  Launch launch;
  bool shell = true;
  std::unique_ptr<platform::Listener> ln;  // null in unit tests
  MonoTime started;
  std::uint64_t pidStart = 0;
  ExitMailbox exitCh;
  SignalSlot wake;
  std::mutex dispatchMu;
  WaitGroup starting;
  Clock now = [] { return MonoClock::now(); };

  std::mutex mu;
  // Guarded by mu.
  std::shared_ptr<struct conn> conn;  // the current or last installed connection
  std::int64_t accepting = 0;
  std::int64_t connections = 0;
  bool hadHello = false;
  MonoTime lastGone{};
  std::map<std::uint32_t, std::shared_ptr<channel>> channels;
  std::uint32_t nextChannel = 1;
  bool orphaning = false;
  bool exiting = false;

  // holder.cpp: state helpers.
  void kickLocked();
  void wakeSupervisor();
  void requestExit(int code);
  bool connectedLocked() const;
  std::vector<std::uint32_t> channelIDsLocked() const;

  // holder.cpp: supervisor.
  int run();
  std::pair<int, bool> supervise();  // (exit code, done)
  void orphan();
  void shutdown();

  // holder.cpp: connections.
  void acceptLoop();
  void serveConn(const std::shared_ptr<platform::Stream>& socket);
  std::shared_ptr<struct conn> accept(std::shared_ptr<platform::Stream> socket);
  void dropConn(const std::shared_ptr<struct conn>& c);
  void handle(const std::shared_ptr<struct conn>& c, std::uint8_t type, std::uint32_t channelID,
              Bytes payload);

  // conn.cpp: the outbound writer.
  struct Batch {
    Bytes bytes;
    std::vector<std::uint32_t> sent;  // one id per Output frame, in batch order
    // Channels whose loss this batch reports (Welcome entries, Gap frames
    // without output after them); the loss stands again if the write fails.
    std::vector<std::uint32_t> reportedGaps;
    bool done = false;
  };
  Batch collect(struct conn& c);
  // Sets gap on every listed channel that still exists.
  void markGapsLocked(const std::vector<std::uint32_t>& ids);
  // The batch handed out last reached the socket.
  void batchWritten(struct conn& c);
  // Marks the connection closed and, in the same critical section, the
  // losses it leaves behind: its unsent Welcome's reports and the batch in flight.
  void closeConnLocked(struct conn& c);

  // channel.cpp: registry and requests.
  std::shared_ptr<channel> registerChannel(std::uint32_t id, const ChannelSpec& spec);
  void failChannel(channel& ch, const base::Error& err);
  void spawn(const std::shared_ptr<struct conn>& c, std::uint32_t id, const Bytes& payload);
  void input(std::uint32_t id, Bytes payload);
  void resize(std::uint32_t id, const Bytes& payload);
  void kill(std::uint32_t id);
  void killChannel(const std::shared_ptr<channel>& ch, const std::string& reason);
  void exitAck(std::uint32_t id);

  // channel.cpp: output buffer and runtime.
  void appendOutput(channel& ch, std::string_view bytes);
  void drain(const std::shared_ptr<channel>& ch);
  void startChannel(const std::shared_ptr<channel>& ch);
  void waitChannel(const std::shared_ptr<channel>& ch, MonoTime start);
  void inputWriter(const std::shared_ptr<channel>& ch,
                   const std::function<base::Error(std::string_view)>& writer);
  void checkOutput(const std::shared_ptr<channel>& ch);
  void awaitConsolePaint(channel& ch);
};

// holder.cpp: entry.
int Main(const std::vector<std::string>& args, platform::File& input);
int runHolder(platform::File& input);
std::unique_ptr<holder> newHolder(Launch launch, std::unique_ptr<platform::Listener> listener);
// conn.cpp
std::shared_ptr<conn> newConn(holder& h, std::shared_ptr<platform::Stream> socket,
                              std::int64_t number);

// Starts a detached task; an exception escaping `body` ends the program with a message.
void startTask(std::function<void()> body);

}  // namespace velmar::holder
