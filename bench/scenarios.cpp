// The scenarios: each measures the holder and, in the same run, the baseline
// it is judged by (and the peers, when asked for).
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "bench/bench.h"

namespace velmar::bench {
namespace {

constexpr std::uint64_t MiB = 1048576;

double mbPerSecond(std::uint64_t bytes, double micros) {
  return static_cast<double>(bytes) / micros;  // bytes per microsecond = MB/s
}

void fail(Context& ctx, const std::string& scenario, const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", scenario.c_str(), what.c_str());
  ctx.results.note(scenario, "failed: " + what);
}

// Reads frames until `done` says so, the connection fails or `limit` passes.
// False on a failed read.
bool readFrames(testing::TestClient& client, milliseconds limit,
                const std::function<bool(const holder::Frame&)>& done) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto frame = client.readFrame(left);
    if (!frame) return false;
    if (done(*frame)) return true;
  }
}

// Waits for the channel's Exit and acknowledges it, so the holder removes it.
void finishChannel(HolderRun& run, std::uint32_t id, bool kill) {
  if (kill) (void)run.client->send(holder::FrameKill, id);
  readFrames(*run.client, milliseconds(10000), [&](const holder::Frame& f) {
    return f.Type == holder::FrameExit && f.Channel == id;
  });
  (void)run.client->send(holder::FrameExitAck, id);
}

// Spawns a channel and waits for its first output (a prompt, a ready byte).
base::Result<std::uint32_t> spawnUntilOutput(HolderRun& run, const holder::ChannelSpec& spec) {
  auto id = run.spawn(spec, milliseconds(10000));
  if (!id) return id;
  readFrames(*run.client, milliseconds(10000), [&](const holder::Frame& f) {
    return f.Type == holder::FrameOutput && f.Channel == *id;
  });
  return id;
}

bool waitForFile(const std::string& path, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A program on a terminal of ours until its terminal closes: MB/s of the
// produced bytes, and the bytes that reached the terminal.
struct Drained {
  double rate = 0;        // MB/s of the produced bytes
  std::uint64_t got = 0;  // bytes that reached our terminal
  double micros = 0;      // from the start until the terminal closed
  double cpuSeconds = 0;  // this thread's CPU time for draining them
};

Drained throughPty(const std::vector<std::string>& argv, std::uint64_t produced,
                   std::uint64_t want) {
  const auto t0 = Clock::now();
  const double cpu0 = threadCpuSeconds();
  auto child = spawnOnPty(argv);
  if (!child) return {};
  const std::uint64_t got = drainPty((*child)->master, want, milliseconds(120000));
  const double us = microsSince(t0);
  const double cpu = threadCpuSeconds() - cpu0;
  (*child)->wait(milliseconds(10000));
  return {mbPerSecond(produced, us), got, us, cpu};
}

}  // namespace

// ---------------------------------------------------------------------------

void throughputScenario(Context& ctx) {
  const std::string s = "throughput";
  // A steady stream's rate does not depend on its length: 16 MiB leaves the
  // start and the end out of it, and short runs let both sides of a pair see
  // the same seconds of a machine whose load changes by the second. The
  // figure is the noisiest, so it gets four times the pairs.
  const std::uint64_t bytes = ctx.options.quick ? 8 * MiB : 16 * MiB;
  const int pairs = ctx.options.quick ? ctx.options.reps : 4 * ctx.options.reps;
  const std::uint64_t expected = terminalBytes(bytes, true);
  auto& r = ctx.results;
  r.figure(s, "direct pty", "MB/s", Better::higher);
  r.figure(s, "holder", "MB/s", Better::higher, "direct pty", 0.95);
  r.figure(s, "holder bytes received / terminal bytes", "x", Better::higher, {}, 1.0);
  r.figure(s, "direct pty drain CPU", "ms/MB", Better::lower);
  r.figure(s, "holder CPU", "ms/MB", Better::lower, "direct pty drain CPU");
  if (!ctx.dtach.empty()) {
    r.figure(s, "dtach", "MB/s", Better::higher, "direct pty");
    r.figure(s, "dtach bytes shown / terminal bytes", "x", Better::higher);
  }
  if (!ctx.tmux.empty()) {
    r.figure(s, "tmux", "MB/s", Better::higher, "direct pty");
    r.figure(s, "tmux bytes shown / terminal bytes", "x", Better::higher);
  }
  // The peers are slower; half the stream keeps their runs short.
  const std::uint64_t peerBytes = ctx.options.quick ? bytes : bytes / 2;
  r.note(s, std::to_string(pairs) + " pairs of runs; a terminal child writes " +
                std::to_string(bytes / MiB) + " MiB in 64-byte lines (" +
                std::to_string(peerBytes / MiB) +
                " MiB through the peers); the client counts every byte of the Output frames");

  auto run = startHolder();
  if (!run) return fail(ctx, s, run.error().text());
  HolderRun& h = **run;
  testing::TempDir peerDir;
  std::string failed;
  const auto argv = emitArgs(bytes, true, false);
  const auto holderPid = static_cast<pid_t>(h.process->pid());
  for (int pair = 0; pair < pairs && failed.empty(); ++pair) {
    const auto direct = [&] {
      const Drained d = throughPty(argv, bytes, expected);
      r.add(s, "direct pty", d.rate);
      r.add(s, "direct pty drain CPU", d.cpuSeconds * 1e9 / static_cast<double>(bytes));
    };
    const auto held = [&] {
      const double holderCpu0 = procFigures(holderPid).cpuSeconds;
      const auto t0 = Clock::now();
      const std::uint32_t id = h.nextID++;
      if (auto err =
              h.client->send(holder::FrameSpawn, id, holder::MarshalJSON(terminalSpec(argv)))) {
        failed = err.text();
        return;
      }
      std::uint64_t got = 0;
      bool exited = false;
      double us = 0;
      readFrames(*h.client, milliseconds(120000), [&](const holder::Frame& f) {
        if (f.Type == holder::FrameOutput && f.Channel == id) got += f.Payload.size();
        if (f.Type == holder::FrameExit && f.Channel == id) exited = true;
        if ((got >= expected || exited) && us == 0) us = microsSince(t0);
        return exited || got >= expected;
      });
      if (us == 0) us = microsSince(t0);
      r.add(s, "holder", mbPerSecond(bytes, us));
      // Process CPU (to the clock tick): the channel's threads end within
      // the measurement, and only the process total keeps their time.
      r.add(s, "holder CPU",
            (procFigures(holderPid).cpuSeconds - holderCpu0) * 1e9 / static_cast<double>(bytes));
      r.add(s, "holder bytes received / terminal bytes",
            static_cast<double>(got) / static_cast<double>(expected));
      if (exited) {
        (void)h.client->send(holder::FrameExitAck, id);
      } else {
        finishChannel(h, id, false);
      }
    };
    runPair(pair, direct, held);

    const auto peerArgv = emitArgs(peerBytes, true, false);
    const std::uint64_t peerExpected = terminalBytes(peerBytes, true);
    if (!ctx.dtach.empty()) {
      std::vector<std::string> cmd = {
          ctx.dtach, "-c", peerDir.file("d" + std::to_string(pair)), "-z", "-E", "-r", "none"};
      cmd.insert(cmd.end(), peerArgv.begin(), peerArgv.end());
      const Drained peer = throughPty(cmd, peerBytes, UINT64_MAX);
      r.add(s, "dtach", peer.rate);
      r.add(s, "dtach bytes shown / terminal bytes",
            static_cast<double>(peer.got) / static_cast<double>(peerExpected));
    }
    if (!ctx.tmux.empty()) {
      const std::string sock = peerDir.file("t" + std::to_string(pair));
      std::vector<std::string> cmd = {ctx.tmux,      "-S", sock, "-f", "/dev/null",
                                      "new-session", "-x", "80", "-y", "24"};
      cmd.insert(cmd.end(), peerArgv.begin(), peerArgv.end());
      const Drained peer = throughPty(cmd, peerBytes, UINT64_MAX);
      (void)runProgram({ctx.tmux, "-S", sock, "kill-server"}, milliseconds(5000));
      r.add(s, "tmux", peer.rate);
      r.add(s, "tmux bytes shown / terminal bytes",
            static_cast<double>(peer.got) / static_cast<double>(peerExpected));
    }
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

// ---------------------------------------------------------------------------

void latencyScenario(Context& ctx) {
  const std::string s = "latency";
  // 5000 round trips put 50 above the p99 mark: enough for it to be one.
  const int rounds = ctx.options.quick ? 1000 : 5000;
  auto& r = ctx.results;
  r.figure(s, "direct pty p50", "us", Better::lower);
  r.figure(s, "direct pty p99", "us", Better::lower);
  r.figure(s, "holder p50", "us", Better::lower, "direct pty p50", 2.5);
  r.figure(s, "holder p99", "us", Better::lower, "direct pty p99", 2.5);
  r.note(s, std::to_string(rounds) +
                " round trips of one byte per run through a child that echoes in raw mode");

  auto run = startHolder();
  if (!run) return fail(ctx, s, run.error().text());
  HolderRun& h = **run;
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    const auto direct = [&] {
      auto child = spawnOnPty(echoArgs());
      if (!child) {
        failed = child.error().text();
        return;
      }
      const int m = (*child)->master;
      drainPty(m, 1, milliseconds(5000));
      std::vector<double> rtt;
      rtt.reserve(rounds);
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (::write(m, "k", 1) != 1) break;
        if (drainPty(m, 1, milliseconds(5000)) != 1) break;
        rtt.push_back(microsSince(t0));
      }
      r.add(s, "direct pty p50", quantile(rtt, 0.5));
      r.add(s, "direct pty p99", quantile(rtt, 0.99));
    };
    const auto held = [&] {
      auto id = spawnUntilOutput(h, terminalSpec(echoArgs()));
      if (!id) {
        failed = id.error().text();
        return;
      }
      std::vector<double> rtt;
      rtt.reserve(rounds);
      for (int i = 0; i < rounds; ++i) {
        const auto t0 = Clock::now();
        if (h.client->send(holder::FrameInput, *id, "k")) break;
        std::size_t echoed = 0;
        if (!readFrames(*h.client, milliseconds(5000), [&](const holder::Frame& f) {
              if (f.Type == holder::FrameOutput && f.Channel == *id) echoed += f.Payload.size();
              return echoed >= 1;
            })) {
          break;
        }
        rtt.push_back(microsSince(t0));
      }
      r.add(s, "holder p50", quantile(rtt, 0.5));
      r.add(s, "holder p99", quantile(rtt, 0.99));
      finishChannel(h, *id, true);
    };
    runPair(rep, direct, held);
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

// ---------------------------------------------------------------------------

namespace {

// One timed start of `true` on a terminal of ours: openpty + posix_spawn
// (which returns once the exec succeeded); milliseconds.
double directSpawnMillis(const std::string& truePath) {
  const auto t0 = Clock::now();
  auto child = spawnOnPty({truePath});
  const double ms = microsSince(t0) / 1000;
  if (child) (*child)->wait(milliseconds(5000));
  return ms;
}

// A holder whose terminal channels each keep `perChannel` bytes buffered
// while no client is connected; refilled when the timed clients have taken
// out enough of it.
struct LoadedHolder {
  std::unique_ptr<HolderRun> run;
  std::vector<std::uint32_t> fillers;
  std::vector<std::string> markers;
  std::uint64_t perChannel = 0;
  std::uint64_t takenOut = 0;  // since the last fill, see account()
  int fills = 0;

  base::Error waitFilled() {
    for (const std::string& m : markers)
      if (!waitForFile(m, milliseconds(60000))) return base::Error("filler did not finish");
    ++fills;
    takenOut = 0;
    return {};
  }
  base::Error start(int channels, std::uint64_t bytes) {
    auto started = startHolder();
    if (!started) return started.error();
    run = std::move(started.value());
    perChannel = bytes;
    for (int i = 0; i < channels; ++i) {
      markers.push_back(run->dir->file("m" + std::to_string(i)));
      auto id = run->spawn(terminalSpec(refillArgs(bytes, markers.back())), milliseconds(10000));
      if (!id) return id.error();
      fillers.push_back(*id);
    }
    run->client->close();
    run->client.reset();
    return waitFilled();
  }
  // After a connection that read `received` bytes of replay: what it took
  // out of the buffers, counting a batch in flight and a socket's worth
  // lost with the connection. Past 1/16 of the load, every filler writes
  // its share again (the buffers drop their oldest bytes to take it).
  base::Error account(std::uint64_t received) {
    takenOut += received + MiB;
    if (takenOut * 16 < perChannel * fillers.size()) return {};
    for (const std::string& m : markers)
      std::filesystem::remove(m);
    if (auto err = run->reconnect()) return err;
    for (const std::uint32_t id : fillers)
      if (auto err = run->client->send(holder::FrameInput, id, "\n")) return err;
    // Frames are handled in order, and a frame still unread when the
    // connection ends is dropped: the answer to a later request shows that
    // every input was handed over.
    auto marker = run->spawn(terminalSpec({findProgram("true")}), milliseconds(30000));
    if (!marker) return marker.error();
    finishChannel(*run, *marker, false);
    run->client->close();
    run->client.reset();
    return waitFilled();
  }
};

}  // namespace

void spawnScenario(Context& ctx) {
  const std::string s = "spawn";
  const int perRep = ctx.options.quick ? 5 : 20;
  const int loadedPerRep = ctx.options.quick ? 1 : 3;
  const std::string truePath = findProgram("true");
  auto& r = ctx.results;
  r.figure(s, "openpty + posix_spawn", "ms", Better::lower);
  r.figure(s, "holder Spawn -> Spawned", "ms", Better::lower, "openpty + posix_spawn", 1.5);
  r.figure(s, "openpty + posix_spawn, beside the loaded holder", "ms", Better::lower);
  r.figure(s, "holder, other channels buffering", "ms", Better::lower,
           "openpty + posix_spawn, beside the loaded holder", 1.5);
  if (!ctx.dtach.empty()) r.figure(s, "dtach -n", "ms", Better::lower, "openpty + posix_spawn");
  if (!ctx.tmux.empty()) {
    r.figure(s, "tmux new-window", "ms", Better::lower, "openpty + posix_spawn");
    r.figure(s, "tmux first session", "ms", Better::lower, "openpty + posix_spawn");
  }
  const int fillers = ctx.options.quick ? 8 : 64;
  r.note(s, "median of " + std::to_string(perRep) + " starts of " + truePath +
                " per run, holder and direct start alternating; the loaded case: median of " +
                std::to_string(loadedPerRep) +
                " per run, each on a fresh connection to one holder " + "whose " +
                std::to_string(fillers) +
                " other channels keep 8 MiB each buffered while no client is connected");

  auto run = startHolder();
  if (!run) return fail(ctx, s, run.error().text());
  HolderRun& h = **run;
  testing::TempDir peerDir;
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    std::vector<double> direct, held;
    for (int i = 0; i < perRep && failed.empty(); ++i) {
      runPair(
          rep + i, [&] { direct.push_back(directSpawnMillis(truePath)); },
          [&] {
            const auto t0 = Clock::now();
            auto id = h.spawn(terminalSpec({truePath}), milliseconds(10000));
            held.push_back(microsSince(t0) / 1000);
            if (!id) {
              failed = id.error().text();
              return;
            }
            finishChannel(h, *id, false);
          });
    }
    if (!failed.empty()) break;
    r.add(s, "openpty + posix_spawn", median(direct));
    r.add(s, "holder Spawn -> Spawned", median(held));

    if (!ctx.dtach.empty()) {
      std::vector<double> v;
      for (int i = 0; i < perRep; ++i) {
        const auto t0 = Clock::now();
        (void)runProgram({ctx.dtach, "-n", peerDir.file("d" + std::to_string(i)), "-z", truePath},
                         milliseconds(5000));
        v.push_back(microsSince(t0) / 1000);
      }
      r.add(s, "dtach -n", median(v));
    }
    if (!ctx.tmux.empty()) {
      const std::string sock = peerDir.file("t" + std::to_string(rep));
      const auto t0 = Clock::now();
      (void)runProgram({ctx.tmux, "-S", sock, "-f", "/dev/null", "new-session", "-d", "-x", "80",
                        "-y", "24", selfPath(), "--child", "prompt"},
                       milliseconds(5000));
      r.add(s, "tmux first session", microsSince(t0) / 1000);
      std::vector<double> v;
      for (int i = 0; i < perRep; ++i) {
        const auto t1 = Clock::now();
        (void)runProgram({ctx.tmux, "-S", sock, "new-window", "-d", truePath}, milliseconds(5000));
        v.push_back(microsSince(t1) / 1000);
      }
      r.add(s, "tmux new-window", median(v));
      (void)runProgram({ctx.tmux, "-S", sock, "kill-server"}, milliseconds(5000));
    }
  }
  if (!failed.empty()) return fail(ctx, s, failed);

  // With other channels' output buffered: one holder, filled while no client
  // reads, each timed Spawn the first request of a fresh connection that is
  // being replayed the whole load.
  LoadedHolder loaded;
  if (auto err = loaded.start(fillers, 8 * MiB)) return fail(ctx, s, err.text());
  HolderRun& l = *loaded.run;
  std::vector<double> ahead;  // MiB of replay that arrived before each Spawned
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    std::vector<double> direct, held;
    for (int i = 0; i < loadedPerRep && failed.empty(); ++i) {
      runPair(
          rep + i, [&] { direct.push_back(directSpawnMillis(truePath)); },
          [&] {
            if (auto err = l.reconnect()) {
              failed = err.text();
              return;
            }
            const std::uint32_t id = l.nextID++;
            const auto t0 = Clock::now();
            (void)l.client->send(holder::FrameSpawn, id,
                                 holder::MarshalJSON(terminalSpec({truePath})));
            std::uint64_t received = 0;
            readFrames(*l.client, milliseconds(30000), [&](const holder::Frame& f) {
              if (f.Type == holder::FrameOutput) received += f.Payload.size();
              return f.Type == holder::FrameSpawned && f.Channel == id;
            });
            held.push_back(microsSince(t0) / 1000);
            ahead.push_back(static_cast<double>(received) / MiB);
            // The channel's Exit stays unacknowledged: reading on to it would
            // take much more of the load out. It ends with the holder.
            if (auto err = loaded.account(received)) failed = err.text();
          });
    }
    if (!failed.empty()) break;
    r.add(s, "openpty + posix_spawn, beside the loaded holder", median(direct));
    r.add(s, "holder, other channels buffering", median(held));
  }
  if (!failed.empty()) return fail(ctx, s, failed);
  char text[200];
  std::snprintf(text, sizeof text,
                "loaded case: %.1f MiB of replay (median; %.1f at most) arrived ahead of the "
                "Spawned answer; the load was written %d times",
                median(ahead), ahead.empty() ? 0.0 : *std::max_element(ahead.begin(), ahead.end()),
                loaded.fills);
  r.note(s, text);
  // Sixty-four channel ends of a holder whose client reads no replay are
  // not what this scenario measures.
  l.abandon();
}

// ---------------------------------------------------------------------------

void reconnectScenario(Context& ctx) {
  const std::string s = "reconnect";
  auto& r = ctx.results;
  r.figure(s, "8 MiB through a socket pair", "ms", Better::lower);
  r.figure(s, "holder Hello -> CaughtUp", "ms", Better::lower, "8 MiB through a socket pair", 3);
  r.figure(s, "holder bytes replayed", "MiB", Better::higher);
  r.note(s,
         "a terminal channel buffers 8 MiB while no client is connected; the timed client "
         "connects, greets and reads until CaughtUp");

  auto run = startHolder();
  if (!run) return fail(ctx, s, run.error().text());
  HolderRun& h = **run;
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    const auto direct = [&] {
      const double ms = socketPairCopyMillis(8 * MiB);
      if (ms < 0) failed = "socketpair";
      r.add(s, "8 MiB through a socket pair", ms);
    };
    const auto held = [&] {
      const std::string marker = h.dir->file("r" + std::to_string(rep));
      auto id = h.spawn(terminalSpec(emitArgs(8 * MiB, false, true, marker)), milliseconds(10000));
      if (!id) {
        failed = id.error().text();
        return;
      }
      h.client->close();
      h.client.reset();
      if (!waitForFile(marker, milliseconds(30000))) {
        failed = "emitter did not finish";
        return;
      }
      const auto t0 = Clock::now();
      if (auto err = h.reconnect()) {
        failed = err.text();
        return;
      }
      std::uint64_t got = 0;
      readFrames(*h.client, milliseconds(30000), [&](const holder::Frame& f) {
        if (f.Type == holder::FrameOutput) got += f.Payload.size();
        return f.Type == holder::FrameCaughtUp;
      });
      r.add(s, "holder Hello -> CaughtUp", microsSince(t0) / 1000);
      r.add(s, "holder bytes replayed", static_cast<double>(got) / MiB);
      finishChannel(h, *id, true);
    };
    runPair(rep, direct, held);
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

// ---------------------------------------------------------------------------

namespace {

// Starts `n` prompting terminal channels, each Spawn on a connection of its
// own when `separate` (as when every channel is started by a separate client
// command), and waits until every prompt arrived.
base::Error spawnIdleChannels(HolderRun& h, int n, bool separate) {
  std::set<std::uint32_t> prompted;
  auto collect = [&](const holder::Frame& f) {
    if (f.Type == holder::FrameOutput) prompted.insert(f.Channel);
    return static_cast<int>(prompted.size()) == n;
  };
  for (int i = 0; i < n; ++i) {
    if (!separate) {
      (void)h.client->send(holder::FrameSpawn, h.nextID++,
                           holder::MarshalJSON(terminalSpec(promptArgs())));
      continue;
    }
    if (auto err = h.reconnect()) return err;
    auto spawned = h.spawn(terminalSpec(promptArgs()), milliseconds(20000));
    if (!spawned) return spawned.error();
    readFrames(*h.client, milliseconds(20000), [&](const holder::Frame& f) {
      collect(f);
      return prompted.contains(*spawned);
    });
  }
  if (!separate) readFrames(*h.client, milliseconds(120000), collect);
  if (static_cast<int>(prompted.size()) != n)
    return base::Error("only " + std::to_string(prompted.size()) + " prompts arrived");
  return {};
}

}  // namespace

void idleScenario(Context& ctx) {
  const std::string s = "idle";
  const int n = ctx.options.quick ? 50 : 1000;
  const auto window = ctx.options.quick ? milliseconds(1000) : milliseconds(3000);
  auto& r = ctx.results;
  r.figure(s, "baseline PSS", "MiB", Better::lower);
  r.figure(s, "holder PSS", "MiB", Better::lower);
  r.figure(s, "holder PSS above baseline per channel", "KiB", Better::lower, {}, 24);
  r.figure(s, "the same, each channel spawned on a connection of its own", "KiB", Better::lower, {},
           24);
  r.figure(s, "holder threads per channel", "threads", Better::lower, {}, 2);
  r.figure(s, "holder wake-ups per second while idle", "1/s", Better::lower, {}, 1.5);
  r.note(s, std::to_string(n) +
                " terminal channels, each child printed a prompt and sleeps; "
                "wake-ups are the context switches of all holder threads over " +
                std::to_string(window.count()) + " ms, and memory is read at the end of them");

  for (int rep = 0; rep < ctx.options.idleReps; ++rep) {
    double baselineKiB = 0;
    {
      testing::TempDir dir;
      const std::string marker = dir.file("ready");
      std::vector<std::string> args = holdPtysArgs(n, marker);
      args.erase(args.begin());  // the program itself
      auto holderOfPtys = testing::HolderProcess::start(selfPath(), "", args, true);
      if (!holderOfPtys) return fail(ctx, s, holderOfPtys.error().text());
      if (!waitForFile(marker, milliseconds(60000))) return fail(ctx, s, "baseline not ready");
      baselineKiB = procFigures(static_cast<pid_t>((*holderOfPtys)->pid())).pssKiB;
      (*holderOfPtys)->closeInput();
      (void)(*holderOfPtys)->wait(milliseconds(20000));
    }
    r.add(s, "baseline PSS", baselineKiB / 1024);

    for (const bool separate : {false, true}) {
      auto run = startHolder();
      if (!run) return fail(ctx, s, run.error().text());
      HolderRun& h = **run;
      const auto pid = static_cast<pid_t>(h.process->pid());
      const int threadsBefore = procFigures(pid).threads;
      if (auto err = spawnIdleChannels(h, n, separate)) return fail(ctx, s, err.text());
      // Memory is read at the end of an idle period, once the holder has
      // settled after the burst of starts.
      const ProcFigures a = procFigures(pid);
      std::this_thread::sleep_for(window);  // the idle period being counted
      const ProcFigures b = procFigures(pid);
      if (separate) {
        r.add(s, "the same, each channel spawned on a connection of its own",
              (b.pssKiB - baselineKiB) / n);
        h.abandon();
        continue;
      }
      r.add(s, "holder PSS", b.pssKiB / 1024);
      r.add(s, "holder PSS above baseline per channel", (b.pssKiB - baselineKiB) / n);
      r.add(s, "holder threads per channel", static_cast<double>(b.threads - threadsBefore) / n);
      r.add(s, "holder wake-ups per second while idle",
            static_cast<double>(b.contextSwitches - a.contextSwitches) * 1000.0 /
                static_cast<double>(window.count()));
      h.abandon();
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

// Bytes the process has written so far (its wchar), 0 when unknown.
double bytesWritten(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("wchar:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return 0.0;
}

}  // namespace

void stalledScenario(Context& ctx) {
  const std::string s = "stalled client";
  // CPU time is read to the nanosecond, so half a second at 100-200 MB/s
  // is plenty; the 8 MiB buffer fills in a tenth of the settling time.
  const auto window = milliseconds(500);
  const auto settle = milliseconds(ctx.options.quick ? 100 : 200);
  auto& r = ctx.results;
  r.figure(s, "direct drain rate", "MB/s", Better::higher);
  r.figure(s, "child write rate while stalled", "MB/s", Better::higher, "direct drain rate");
  r.figure(s, "direct drain CPU per MB", "ms/MB", Better::lower);
  r.figure(s, "holder CPU per MB written", "ms/MB", Better::lower, "direct drain CPU per MB", 1.1);
  r.figure(s, "holder CPU while stalled", "%", Better::lower);
  // Above the holder with a channel at rest: the 8 MiB bound, the batch in
  // flight, the flooding channel's own read buffers and allocator slack.
  r.figure(s, "holder RSS growth while stalled", "MiB", Better::lower, {}, 10);
  // What stalling adds to the same channel flowing to a reading client: the
  // 8 MiB bound and one batch (one chunk taken out and in flight).
  r.figure(s, "holder RSS growth from flowing to stalled", "MiB", Better::lower, {}, 8.25);
  r.figure(s, "gap reported after resuming", "yes=1", Better::higher, {}, 1);
  r.note(s, "the client stops reading while a terminal child writes without pause; figures over " +
                std::to_string(window.count()) + " ms after " + std::to_string(settle.count()) +
                " ms to fill the buffer; the direct drain reads the same child's stream on a "
                "terminal of its own for as long; RSS growth is counted above the same holder "
                "with one channel at rest, and above the highest RSS while the client read the "
                "flood for " +
                std::to_string(settle.count()) + " ms");

  const auto floodArgs = emitArgs(1ULL << 40, false, false);
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    const auto direct = [&] {
      auto child = spawnOnPty(floodArgs);
      if (!child) {
        failed = child.error().text();
        return;
      }
      const int m = (*child)->master;
      (void)drainPty(m, UINT64_MAX, settle);
      const double cpu0 = threadCpuSeconds();
      const auto t0 = Clock::now();
      const std::uint64_t got = drainPty(m, UINT64_MAX, window);
      const double us = microsSince(t0);
      const double cpu = threadCpuSeconds() - cpu0;
      r.add(s, "direct drain rate", static_cast<double>(got) / us);
      r.add(s, "direct drain CPU per MB", got > 0 ? cpu * 1e9 / static_cast<double>(got) : 0);
    };
    const auto held = [&] {
      auto run = startHolder();
      if (!run) {
        failed = run.error().text();
        return;
      }
      HolderRun& h = **run;
      const auto pid = static_cast<pid_t>(h.process->pid());
      // A channel at rest first: what any channel costs (its tasks' stacks,
      // the allocator's heaps) is then not counted as the stalled output's.
      if (auto rest = spawnUntilOutput(h, terminalSpec(promptArgs())); !rest) {
        failed = rest.error().text();
        return;
      }
      const double rssBefore = procFigures(pid).rssKiB;
      const std::uint32_t id = h.nextID++;
      (void)h.client->send(holder::FrameSpawn, id, holder::MarshalJSON(terminalSpec(floodArgs)));
      holder::Spawned answer;
      readFrames(*h.client, milliseconds(10000), [&](const holder::Frame& f) {
        if (f.Type != holder::FrameSpawned || f.Channel != id) return false;
        (void)holder::DecodeSpawned(f.Payload, answer);
        return true;
      });
      if (answer.Pid <= 0) {
        failed = "spawn failed: " + answer.Error;
        return;
      }
      // The flood flows to a reading client first, read in whole frames: a
      // read cut off by its deadline within a frame would leave the client
      // lost in the stream, and the Gap below unseen.
      double rssFlowing = 0;
      const auto flowing = Clock::now();
      for (auto sample = flowing; Clock::now() - flowing < settle;) {
        if (!h.client->readFrame(milliseconds(10000))) {
          failed = "the flood stopped flowing";
          return;
        }
        if (Clock::now() < sample) continue;
        rssFlowing = std::max(rssFlowing, procFigures(pid).rssKiB);
        sample = Clock::now() + milliseconds(20);
      }
      // The client reads no more from here on. Let the socket and the buffer fill.
      std::this_thread::sleep_for(settle);
      const double cpu0 = liveThreadsCpuSeconds(pid);
      const double w0 = bytesWritten(answer.Pid);
      const auto t0 = Clock::now();
      double rssMax = procFigures(pid).rssKiB;
      while (Clock::now() - t0 < window) {
        std::this_thread::sleep_for(milliseconds(50));
        rssMax = std::max(rssMax, procFigures(pid).rssKiB);
      }
      const double us = microsSince(t0);
      const double cpu = liveThreadsCpuSeconds(pid) - cpu0;
      const double bytes = bytesWritten(answer.Pid) - w0;
      r.add(s, "child write rate while stalled", bytes / us);
      r.add(s, "holder CPU while stalled", cpu * 1e8 / us);
      r.add(s, "holder CPU per MB written", bytes > 0 ? cpu * 1e9 / bytes : 0);
      r.add(s, "holder RSS growth while stalled", (rssMax - rssBefore) / 1024);
      r.add(s, "holder RSS growth from flowing to stalled", (rssMax - rssFlowing) / 1024);
      bool gap = false;
      readFrames(*h.client, milliseconds(20000), [&](const holder::Frame& f) {
        gap = gap || (f.Type == holder::FrameGap && f.Channel == id);
        return gap;
      });
      r.add(s, "gap reported after resuming", gap ? 1 : 0);
      // A polite end would wait for Exit frames behind the flood's output.
      h.abandon();
    };
    runPair(rep, direct, held);
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

// ---------------------------------------------------------------------------

namespace {

// Whether `pid` has ended: gone, or a zombie its new parent has yet to reap
// (the system's first process may take a second for that).
bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace

void launcherScenario(Context& ctx) {
  const std::string s = "launcher";
  const std::string truePath = findProgram("true");
  const int perRep = ctx.options.quick ? 1 : 3;
  auto& r = ctx.results;
  r.figure(s, "posix_spawn of true", "ms", Better::lower);
  r.figure(s, "holder launch -> Welcome", "ms", Better::lower, "posix_spawn of true", 2.5);
  if (!ctx.dtach.empty()) r.figure(s, "dtach -n", "ms", Better::lower, "posix_spawn of true");
  r.note(s,
         "from starting `velmar-holder launch` with the launch document on its standard input "
         "until the first Welcome on the socket of the detached holder; median of " +
             std::to_string(perRep) + " per run, alternating with the posix_spawn of true");

  testing::TempDir peerDir;
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    std::vector<double> direct, held;
    for (int i = 0; i < perRep && failed.empty(); ++i) {
      runPair(
          rep + i,
          [&] {
            const auto t0 = Clock::now();
            (void)runProgram({truePath}, milliseconds(5000));
            direct.push_back(microsSince(t0) / 1000);
          },
          [&] {
            testing::TempDir dir;
            const std::string socket = dir.file("l.sock");
            const std::string secret = "bench-secret";
            const auto t1 = Clock::now();
            auto launcher = testing::HolderProcess::start(
                VELMAR_HOLDER_PATH, testing::launchDocument(secret, socket), {"launch"});
            if (!launcher) {
              failed = launcher.error().text();
              return;
            }
            auto client = connectRetry(socket, milliseconds(10000));
            if (!client) {
              failed = client.error().text();
              return;
            }
            auto welcome = (*client)->greet(secret, milliseconds(10000));
            held.push_back(microsSince(t1) / 1000);
            (void)(*launcher)->wait(milliseconds(10000));
            if (!welcome) {
              failed = welcome.error().text();
              return;
            }
            // The detached holder has no channels and nothing to keep: end
            // it at once rather than after its next supervision tick.
            const auto pid = static_cast<pid_t>(welcome->HolderPid);
            ::kill(pid, SIGKILL);
            const auto deadline = Clock::now() + milliseconds(10000);
            while (!processEnded(pid) && Clock::now() < deadline)
              std::this_thread::sleep_for(milliseconds(1));
          });
    }
    if (!failed.empty()) break;
    r.add(s, "posix_spawn of true", median(direct));
    r.add(s, "holder launch -> Welcome", median(held));

    if (!ctx.dtach.empty()) {
      std::vector<double> v;
      for (int i = 0; i < perRep; ++i) {
        const auto t2 = Clock::now();
        (void)runProgram(
            {ctx.dtach, "-n", peerDir.file("d" + std::to_string(rep * perRep + i)), "-z", truePath},
            milliseconds(5000));
        v.push_back(microsSince(t2) / 1000);
      }
      r.add(s, "dtach -n", median(v));
    }
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

}  // namespace velmar::bench
