// Scenarios of velmar-client in a terminal of ours, as a person uses it:
// typing and seeing the echo through the attached client (beside dtach,
// tmux and screen attached the same way, and a terminal of our own), and a
// reattach to a full-screen program that has 8 MiB of output pending.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench.h"

namespace velmar::bench {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::string_view finalRow = "final frame of the program";

void fail(Context& ctx, const std::string& scenario, const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", scenario.c_str(), what.c_str());
  ctx.results.note(scenario, "failed: " + what);
}

bool waitForFile(const std::string& path, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

// A program of ours attached on a terminal of ours: what it shows is read
// from the terminal's master side.
class Attached {
 public:
  explicit Attached(std::unique_ptr<PtyChild> child) : child_(std::move(child)) {}
  ~Attached() {
    if (child_) child_->end();
  }

  int master() const { return child_->master; }
  std::uint64_t received() const { return received_; }

  // Reads until `text` has come since the last call (or `limit` passes).
  bool readUntil(std::string_view text, milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto at = seen_.find(text); at != std::string::npos) {
        seen_.erase(0, at + text.size());
        return true;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return false;
    }
  }
  // Reads until nothing came for `quiet`.
  void settle(milliseconds quiet) {
    while (readSome(static_cast<int>(quiet.count()))) {
    }
    seen_.clear();
  }
  void write(std::string_view bytes) { (void)!::write(child_->master, bytes.data(), bytes.size()); }

 private:
  bool readSome(int timeoutMs) {
    pollfd p{child_->master, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(child_->master, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    received_ += static_cast<std::uint64_t>(n);
    // Only the tail can still hold the start of what is looked for.
    if (seen_.size() > 1 << 20) seen_.erase(0, seen_.size() - 4096);
    return true;
  }

  std::unique_ptr<PtyChild> child_;
  std::string seen_;
  std::uint64_t received_ = 0;
};

// Round trips of one typed character each through an attached program: the
// time from writing it to the terminal until its echo shows there.
struct RoundTrips {
  double p50 = 0, p99 = 0;
};
base::Result<RoundTrips> typeAndWait(Attached& a, int rounds) {
  std::vector<double> rtt;
  rtt.reserve(static_cast<std::size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    const char key[2] = {static_cast<char>('a' + i % 26), 0};
    const auto t0 = Clock::now();
    a.write(key);
    if (!a.readUntil(key, milliseconds(5000))) return base::Error("no echo of a typed key");
    rtt.push_back(microsSince(t0));
  }
  return RoundTrips{quantile(rtt, 0.5), quantile(rtt, 0.99)};
}

// Ends the processes one of whose arguments is `arg` (a session's socket in
// our temporary directory): a dtach session has no command that ends it, and
// its master, detached by -n, is not our child.
void terminateNaming(const std::string& arg) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
    for (std::string word; std::getline(cmdline, word, '\0');) {
      if (word == arg) {
        ::kill(static_cast<pid_t>(std::stol(pid)), SIGTERM);
        break;
      }
    }
  }
}

// The terminals' environment: the programs find their sessions and helpers.
std::vector<std::string> withEnvironment(const std::vector<std::string>& extra,
                                         std::vector<std::string> argv) {
  std::vector<std::string> cmd = {"/usr/bin/env", "TERM=xterm"};
  cmd.insert(cmd.end(), extra.begin(), extra.end());
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// A session keeper driven the same way for every peer: how to start a
// session running a program, and how to attach to it on a terminal.
struct Keeper {
  std::string name;  // as the figures say it
  std::function<bool(const std::vector<std::string>& program)> start;
  std::vector<std::string> attach;  // the attaching command
  std::function<void()> stop;
};

std::vector<Keeper> keepers(Context& ctx, testing::TempDir& dir, bool withPeers) {
  std::vector<Keeper> out;
  const std::string runtime = dir.file("run");
  ::mkdir(runtime.c_str(), 0700);
  const std::vector<std::string> clientEnv = {"XDG_RUNTIME_DIR=" + runtime,
                                              std::string("VELMAR_HOLDER=") + VELMAR_HOLDER_PATH};
  out.push_back({"velmar-client",
                 [=](const std::vector<std::string>& program) {
                   std::vector<std::string> cmd = {VELMAR_CLIENT_PATH, "start", "b", "--"};
                   cmd.insert(cmd.end(), program.begin(), program.end());
                   auto rc = runProgram(withEnvironment(clientEnv, cmd), milliseconds(20000));
                   return rc && *rc == 0;
                 },
                 withEnvironment(clientEnv, {VELMAR_CLIENT_PATH, "attach", "b"}),
                 [=] {
                   (void)runProgram(
                       withEnvironment(clientEnv, {VELMAR_CLIENT_PATH, "kill", "b", "--now"}),
                       milliseconds(20000));
                 }});
  if (!withPeers) return out;
  if (!ctx.dtach.empty()) {
    const std::string sock = dir.file("dtach.sock");
    out.push_back({"dtach",
                   [=](const std::vector<std::string>& program) {
                     std::vector<std::string> cmd = {ctx.dtach, "-n", sock, "-z"};
                     cmd.insert(cmd.end(), program.begin(), program.end());
                     auto rc = runProgram(cmd, milliseconds(20000));
                     return rc && *rc == 0;
                   },
                   withEnvironment({}, {ctx.dtach, "-a", sock, "-z", "-E", "-r", "none"}),
                   [=] { terminateNaming(sock); }});
  }
  if (!ctx.tmux.empty()) {
    const std::string sock = dir.file("tmux.sock");
    out.push_back({"tmux",
                   [=](const std::vector<std::string>& program) {
                     std::vector<std::string> cmd = {ctx.tmux,    "-S",          sock, "-f",
                                                     "/dev/null", "new-session", "-d", "-x",
                                                     "80",        "-y",          "24"};
                     cmd.insert(cmd.end(), program.begin(), program.end());
                     auto rc = runProgram(cmd, milliseconds(20000));
                     return rc && *rc == 0;
                   },
                   withEnvironment({}, {ctx.tmux, "-S", sock, "attach"}),
                   [=] {
                     (void)runProgram({ctx.tmux, "-S", sock, "kill-server"}, milliseconds(5000));
                   }});
  }
  if (!ctx.screen.empty()) {
    const std::string screenDir = dir.file("screen");
    ::mkdir(screenDir.c_str(), 0700);
    const std::vector<std::string> env = {"SCREENDIR=" + screenDir};
    out.push_back({"screen",
                   [=](const std::vector<std::string>& program) {
                     std::vector<std::string> cmd = {ctx.screen, "-d", "-m", "-S", "b"};
                     cmd.insert(cmd.end(), program.begin(), program.end());
                     auto rc = runProgram(withEnvironment(env, cmd), milliseconds(20000));
                     return rc && *rc == 0;
                   },
                   withEnvironment(env, {ctx.screen, "-r", "b"}),
                   [=] {
                     (void)runProgram(withEnvironment(env, {ctx.screen, "-S", "b", "-X", "quit"}),
                                      milliseconds(5000));
                   }});
  }
  return out;
}

// Draws full screens, as a monitor or an editor does, until `bytes` are
// written: the alternate screen, mouse reports, colours on every row. The
// last frame names itself on its last row. Then writes the size of one
// frame into `marker` and waits.
int fullscreenMain(std::uint64_t bytes, const char* marker) {
  auto put = [](std::string_view s) { return writeAll(1, s.data(), s.size()); };
  if (!put("\x1b[?1049h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b]2;bench\x07")) return 1;
  auto frame = [](std::uint64_t n, bool last) {
    std::string f = "\x1b[H";
    for (int row = 1; row <= 24; ++row) {
      char line[128];
      std::snprintf(
          line, sizeof line, "\x1b[%d;1H\x1b[3%d;4%dm%-79.79s", row, row % 8, (row + 3) % 8,
          row == 24 && last
              ? std::string(finalRow).c_str()
              : ("frame " + std::to_string(n) + " row " + std::to_string(row) + " cpu mem load")
                    .c_str());
      f += line;
    }
    return f + "\x1b[0m";
  };
  std::uint64_t written = 0, n = 0;
  std::size_t frameBytes = 0;
  while (written < bytes) {
    const std::string f = frame(n++, false);
    if (!put(f)) return 1;
    written += f.size();
    frameBytes = f.size();
  }
  if (!put(frame(n, true))) return 1;
  // Written beside and renamed, so that it appears with its content.
  const std::string temp = std::string(marker) + ".new";
  std::ofstream(temp) << frameBytes << "\n";
  std::filesystem::rename(temp, marker);
  for (;;)
    ::pause();
}

}  // namespace

std::optional<int> clientChildMain(const std::string& mode, int argc, char** argv) {
  if (mode == "fullscreen" && argc >= 5) {
    return fullscreenMain(std::strtoull(argv[3], nullptr, 10), argv[4]);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------

void clientEchoScenario(Context& ctx) {
  const std::string s = "client echo";
  const int rounds = ctx.options.quick ? 300 : 2000;
  auto& r = ctx.results;
  r.figure(s, "direct pty p50", "us", Better::lower);
  r.figure(s, "direct pty p99", "us", Better::lower);
  testing::TempDir dir;
  std::vector<Keeper> all = keepers(ctx, dir, ctx.options.peers);
  for (const Keeper& k : all) {
    const bool ours = k.name == "velmar-client";
    r.figure(s, k.name + " p50", "us", Better::lower, "direct pty p50", ours ? 2.5 : 0);
    r.figure(s, k.name + " p99", "us", Better::lower, "direct pty p99");
  }
  r.note(s, std::to_string(rounds) +
                " keys per run typed into a terminal of ours, each until its echo shows there: "
                "directly into a child that echoes in raw mode, or into the attached client "
                "(dtach, tmux, screen and velmar-client attached alike) of a session running it");

  // The sessions live through all runs; each run attaches anew.
  for (const Keeper& k : all) {
    if (!k.start(echoArgs())) return fail(ctx, s, k.name + ": the session did not start");
  }
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    const auto direct = [&] {
      auto child = spawnOnPty(echoArgs());
      if (!child) {
        failed = child.error().text();
        return;
      }
      Attached a(std::move(*child));
      a.readUntil("R", milliseconds(5000));
      auto trips = typeAndWait(a, rounds);
      if (!trips) {
        failed = "direct: " + trips.error().text();
        return;
      }
      r.add(s, "direct pty p50", trips->p50);
      r.add(s, "direct pty p99", trips->p99);
    };
    const auto kept = [&] {
      for (const Keeper& k : all) {
        auto child = spawnOnPty(k.attach);
        if (!child) {
          failed = child.error().text();
          return;
        }
        Attached a(std::move(*child));
        // Attached once a key comes back; what the attach drew is read first.
        a.write("!");
        if (!a.readUntil("!", milliseconds(10000))) {
          failed = k.name + ": no echo after attaching";
          return;
        }
        a.settle(milliseconds(50));
        auto trips = typeAndWait(a, rounds);
        if (!trips) {
          failed = k.name + ": " + trips.error().text();
          return;
        }
        r.add(s, k.name + " p50", trips->p50);
        r.add(s, k.name + " p99", trips->p99);
      }
    };
    runPair(rep, direct, kept);
  }
  for (const Keeper& k : all)
    k.stop();
  if (!failed.empty()) fail(ctx, s, failed);
}

// ---------------------------------------------------------------------------

void reattachScenario(Context& ctx) {
  const std::string s = "reattach";
  const std::uint64_t pending = 8 * MiB;
  auto& r = ctx.results;
  r.figure(s, "8 MiB through a socket pair", "ms", Better::lower);
  r.figure(s, "velmar-client painted", "ms", Better::lower, "8 MiB through a socket pair", 3);
  r.figure(s, "velmar-client bytes to the terminal", "KiB", Better::lower);
  r.figure(s, "velmar-client bytes / one frame of the program", "x", Better::lower, {}, 2);
  const bool tmux = ctx.options.peers && !ctx.tmux.empty();
  if (tmux) {
    r.figure(s, "tmux painted", "ms", Better::lower, "8 MiB through a socket pair");
    r.figure(s, "tmux bytes to the terminal", "KiB", Better::lower);
  }
  r.note(s,
         "a full-screen program draws 8 MiB of frames while no client is attached; the timed "
         "attach starts on an 80 x 24 terminal of ours and ends when the program's last frame "
         "shows there");

  testing::TempDir dir;
  std::vector<Keeper> all = keepers(ctx, dir, tmux);
  std::erase_if(all, [](const Keeper& k) { return k.name != "velmar-client" && k.name != "tmux"; });
  std::string failed;
  for (int rep = 0; rep < ctx.options.reps && failed.empty(); ++rep) {
    const auto copy = [&] {
      const double ms = socketPairCopyMillis(pending);
      if (ms < 0) failed = "socketpair";
      r.add(s, "8 MiB through a socket pair", ms);
    };
    const auto reattach = [&] {
      for (const Keeper& k : all) {
        const std::string marker = dir.file("m" + std::to_string(rep) + k.name);
        if (!k.start({selfPath(), "--child", "fullscreen", std::to_string(pending), marker})) {
          failed = k.name + ": the session did not start";
          return;
        }
        if (!waitForFile(marker, milliseconds(60000))) {
          failed = k.name + ": the program did not finish drawing";
          return;
        }
        std::uint64_t frame = 0;
        std::ifstream(marker) >> frame;
        const auto t0 = Clock::now();
        auto child = spawnOnPty(k.attach);
        if (!child) {
          failed = child.error().text();
          return;
        }
        Attached a(std::move(*child));
        if (!a.readUntil(finalRow, milliseconds(60000))) {
          failed = k.name + ": the last frame was not painted";
          return;
        }
        const double ms = microsSince(t0) / 1000;
        a.settle(milliseconds(100));
        r.add(s, k.name + " painted", ms);
        r.add(s, k.name + " bytes to the terminal", static_cast<double>(a.received()) / 1024);
        if (k.name == "velmar-client" && frame > 0) {
          r.add(s, k.name + " bytes / one frame of the program",
                static_cast<double>(a.received()) / static_cast<double>(frame));
        }
        k.stop();
      }
    };
    runPair(rep, copy, reattach);
  }
  if (!failed.empty()) fail(ctx, s, failed);
}

}  // namespace velmar::bench
