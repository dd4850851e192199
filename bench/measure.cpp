// Measuring helpers of the benchmark driver: statistics, the child programs
// the scenarios run, terminals owned directly, /proc figures, and a shell
// holder with a greeted client.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/bench.h"

// Collects one value per run under declared figure names and compares runs pair by pair with a
// baseline. The executable doubles as the programs being measured: the argument builders put
// `--child` and a mode behind its own path, and childMain turns such a command line back into a
// call. A child on a pseudo-terminal is owned by a PtyChild, read through its master end and then
// either waited for or killed. The holder helpers start a holder on a temporary socket, connect
// and greet, and from then on send and read frames over that one client.
extern char** environ;

namespace velmar::bench {

// ---------------------------------------------------------------------------
// Results and statistics.

Figure& Results::figure(const std::string& scenario, const std::string& name,
                        const std::string& unit, Better better, const std::string& baseline,
                        double goal) {
  // Declaring the same scenario and name again returns the existing figure unchanged; the unit,
  // baseline and goal of the second call are ignored.
  for (Figure& f : figures_)
    if (f.scenario == scenario && f.name == name) return f;
  figures_.push_back({scenario, name, unit, better, {}, baseline, goal, {}});
  return figures_.back();
}

// The figure must have been declared first. An unknown name aborts the whole run, so a misspelt
// name cannot quietly drop its values.
void Results::add(const std::string& scenario, const std::string& name, double value) {
  for (Figure& f : figures_) {
    if (f.scenario == scenario && f.name == name) {
      f.values.push_back(value);
      return;
    }
  }
  std::fprintf(stderr, "bench: figure %s/%s was not declared\n", scenario.c_str(), name.c_str());
  std::abort();
}

void Results::note(const std::string& scenario, const std::string& text) {
  notes_.emplace_back(scenario, text);
}

const Figure* Results::find(const std::string& scenario, const std::string& name) const {
  for (const Figure& f : figures_)
    if (f.scenario == scenario && f.name == name) return &f;
  return nullptr;
}

// Divides run i by the baseline's run i and then summarises the ratios, which is not the same as
// dividing two medians. Values 10 and 12 over baselines 5 and 4 give ratios 2 and 3, so the median
// is 2.5. This relies on both figures receiving their values in pair order; runPair may swap which
// side runs first, but index i still belongs to pair i.
std::optional<PairedRatio> Results::pairedRatio(const Figure& f) const {
  if (f.baseline.empty()) return std::nullopt;
  const Figure* base = find(f.scenario, f.baseline);
  if (!base) return std::nullopt;
  // A scenario that failed part-way leaves its last pair incomplete.
  const std::size_t pairs = std::min(f.values.size(), base->values.size());
  PairedRatio r;
  // A baseline of zero, a negative one such as the -1 of a failed socket pair, and NaN all fail
  // this test, so the pair is left out. If no ratio remains the result is empty.
  for (std::size_t i = 0; i < pairs; ++i)
    if (base->values[i] > 0) r.ratios.push_back(f.values[i] / base->values[i]);
  if (r.ratios.empty()) return std::nullopt;
  r.median = median(r.ratios);
  r.q1 = quantile(r.ratios, 0.25);
  r.q3 = quantile(r.ratios, 0.75);
  r.min = *std::min_element(r.ratios.begin(), r.ratios.end());
  r.max = *std::max_element(r.ratios.begin(), r.ratios.end());
  return r;
}

// Even pairs run the baseline first and odd pairs the holder first, so an advantage of going first
// or a steady drift of the machine does not always fall on the same side.
void runPair(int pair, const std::function<void()>& baseline, const std::function<void()>& holder) {
  if (pair % 2 == 0) {
    baseline();
    holder();
  } else {
    holder();
    baseline();
  }
}

// Picks the nearest existing value without interpolating: for 5000 values and q = 0.99 the index
// is lround(0.99 * 4999) = 4949. The vector is taken by value, so sorting leaves the caller's run
// order alone.
double quantile(std::vector<double> v, double q) {
  // Must come before the index is computed, because size() - 1 wraps around for an empty vector.
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::lround(q * static_cast<double>(v.size() - 1)));
  return v[std::min(at, v.size() - 1)];
}

// With an even count the two middle values are averaged, so 1, 2, 4, 10 gives 3, where quantile
// with q = 0.5 would return 4.
double median(std::vector<double> v) {
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------
// Child modes: the programs the scenarios run, in this executable so that a
// run needs nothing else installed.

bool writeAll(int fd, const char* p, std::size_t n) {
  // A write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped. Any error but EINTR gives up, possibly with part of the data already written.
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

namespace {

constexpr std::size_t lineLength = 64;  // 63 printable bytes and a newline

// `n` bytes of the emitter's stream from its start.
std::string pattern(std::size_t n, bool lines) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t col = i % lineLength;
    // Each row starts one character later than the row before and cycles through the 90 characters
    // from '!' to 'z'. Byte 65 is row 1, column 1, hence '!' + 2 = '#'. Without `lines` the last
    // column is printable too, so the stream holds no newline at all.
    s[i] = lines && col == lineLength - 1 ? '\n'
                                          : static_cast<char>('!' + (i / lineLength + col) % 90);
  }
  return s;
}

// The file's existence is the whole message; the driver polls for it. A failed open is not
// reported, and the waiting side then runs into its time limit.
void touch(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) ::close(fd);
}

// pause() returns after a handled signal, hence the loop. The process uses no CPU time while it
// waits.
[[noreturn]] void holdForever() {
  for (;;)
    ::pause();
}

int emitMain(std::uint64_t bytes, bool lines, bool hold, const char* marker) {
  // The same block is written again and again. It holds 65536 / 64 = 1024 whole lines, so a new
  // block starts right after a newline and the stream has exactly one newline per 64 bytes, which
  // terminalBytes counts on.
  constexpr std::size_t block = 65536;  // a multiple of the line length
  const std::string data = pattern(block, lines);
  for (std::uint64_t left = bytes; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block));
    if (!writeAll(1, data.data(), n)) return 1;
    left -= n;
  }
  // Comes after the last write, so the marker tells the driver that the terminal has accepted
  // every byte. A failed write returns earlier and leaves no marker.
  if (marker && *marker) touch(marker);
  if (hold) holdForever();
  return 0;
}

int echoMain() {
  // Raw mode hands over each byte without waiting for a newline and turns off the terminal's own
  // echo, so what the driver reads back is this child's answer. The ready byte has to follow the
  // switch, or a first keystroke could still meet the old mode.
  termios t{};
  if (::tcgetattr(0, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(0, TCSANOW, &t);
  }
  // Ready: the driver waits for this byte before it starts timing.
  if (!writeAll(1, "R", 1)) return 1;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(0, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    if (!writeAll(1, buf, static_cast<std::size_t>(got))) return 1;
  }
}

// Declared ahead because childMain calls it, while its body needs the terminal helpers defined
// further down.
int holdPtysMain(int count, const char* marker);

int refillMain(std::uint64_t bytes, const char* marker) {
  // A stream without newlines passes the terminal's output processing unchanged, so `bytes`
  // written are also `bytes` delivered.
  const std::string data = pattern(65536, false);
  for (;;) {
    for (std::uint64_t left = bytes; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, data.size()));
      if (!writeAll(1, data.data(), n)) return 1;
      left -= n;
    }
    // Marks the end of each round, not just the first. The driver removes the file before it asks
    // for another round, so that its reappearance means the new round is complete.
    touch(marker);
    // One line of input (the terminal is in line mode) asks for one more round.
    char line[256];
    ssize_t got;
    do {
      got = ::read(0, line, sizeof line);
    } while (got < 0 && errno == EINTR);
    // End of input or a read error ends the child normally.
    if (got <= 0) return 0;
  }
}

}  // namespace

// The order has to match what childMain reads: argv[3] is the byte count, argv[4] "lines" or
// "flat", argv[5] "hold" or "exit", and argv[6] the marker.
std::vector<std::string> emitArgs(std::uint64_t bytes, bool lines, bool hold,
                                  const std::string& marker) {
  std::vector<std::string> argv = {selfPath(),
                                   "--child",
                                   "emit",
                                   std::to_string(bytes),
                                   lines ? "lines" : "flat",
                                   hold ? "hold" : "exit"};
  // An empty marker is left out altogether, so childMain sees only six arguments and passes a null
  // pointer.
  if (!marker.empty()) argv.push_back(marker);
  return argv;
}

std::vector<std::string> refillArgs(std::uint64_t bytes, const std::string& marker) {
  return {selfPath(), "--child", "refill", std::to_string(bytes), marker};
}

std::vector<std::string> echoArgs() {
  return {selfPath(), "--child", "echo"};
}

std::vector<std::string> promptArgs() {
  return {selfPath(), "--child", "prompt"};
}

// The terminal's default output processing turns each newline into carriage return and newline, so
// a 64-byte line arrives as 65 bytes. 16 MiB in lines becomes 16777216 + 262144 = 17039360 bytes.
std::uint64_t terminalBytes(std::uint64_t bytes, bool lines) {
  return lines ? bytes + bytes / lineLength : bytes;
}

// An empty result means this is not a child call and the driver should go on as usual; otherwise
// the value is the exit code. A known mode with too few arguments falls through to clientChildMain
// and, if that declines as well, ends with code 2.
std::optional<int> childMain(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--child") != 0) return std::nullopt;
  const std::string mode = argv[2];
  if (mode == "emit" && argc >= 6) {
    return emitMain(std::strtoull(argv[3], nullptr, 10), std::strcmp(argv[4], "lines") == 0,
                    std::strcmp(argv[5], "hold") == 0, argc >= 7 ? argv[6] : nullptr);
  }
  if (mode == "echo") return echoMain();
  if (mode == "refill" && argc >= 5)
    return refillMain(std::strtoull(argv[3], nullptr, 10), argv[4]);
  if (mode == "holdptys" && argc >= 5) return holdPtysMain(std::atoi(argv[3]), argv[4]);
  if (mode == "prompt") {
    if (!writeAll(1, "$ ", 2)) return 1;
    holdForever();
  }
  if (auto code = clientChildMain(mode, argc, argv)) return code;
  std::fprintf(stderr, "velmar-bench: unknown child mode\n");
  return 2;
}

// Resolved to a real path here, because the link /proc/self/exe would name a different program
// once another process, such as a terminal multiplexer, opens it. It is looked up once and kept.
const std::string& selfPath() {
  static const std::string path = std::filesystem::canonical("/proc/self/exe").string();
  return path;
}

// ---------------------------------------------------------------------------
// Terminals owned directly and other programs.

namespace {

// The pointers in `argv` lead into the strings of `storage`, so the object has to stay alive, in
// place and unchanged until posix_spawn returns. The null pointer at the end is the terminator
// exec needs.
struct SpawnArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  explicit SpawnArgs(const std::vector<std::string>& args) : storage(args) {
    for (std::string& s : storage)
      argv.push_back(s.data());
    argv.push_back(nullptr);
  }
};

// Keeps later children from inheriting terminals that are not theirs. A slave end held open by an
// unrelated child would hide the end of the terminal from drainPty.
void setCloexec(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Waits for the child's exit on a pidfd, so that the exit is seen the moment
// it happens; SIGKILL once `limit` has passed.
int reap(pid_t pid, milliseconds limit) {
  // A pidfd turns readable when the process exits, so poll wakes at once and needs no sleep
  // interval that would blur short timings.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    // Only a timeout yields 0. The kill does not collect the child; the waitpid at the end does.
    if (ready == 0) ::kill(pid, SIGKILL);
  } else {
    // No pidfds: poll finely, still bounded.
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // An error other than an interruption means there is no such child to wait for, so polling
      // on would be pointless.
      if (got < 0 && errno != EINTR) return -1;
      if (Clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  // A normal end gives the exit status, a signal gives 128 plus its number: a child killed here
  // for overrunning its limit reports 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

PtyChild::~PtyChild() {
  end();
}

// SIGKILL goes first so that the waitpid after it cannot hang on a child that holds forever.
// Setting both fields to -1 makes a second call, such as the destructor's, do nothing.
void PtyChild::end() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  if (master >= 0) {
    ::close(master);
    master = -1;
  }
}

int PtyChild::wait(milliseconds limit) {
  if (pid <= 0) return -1;
  const int code = reap(pid, limit);
  // Once reaped, the number may be given to another process, so it is cleared before end() could
  // signal it. The master stays open until end().
  pid = -1;
  return code;
}

base::Result<std::unique_ptr<PtyChild>> spawnOnPty(const std::vector<std::string>& argv, bool raw) {
  // The object owns the master from openpty on, so the error returns further down close it through
  // the destructor.
  auto child = std::make_unique<PtyChild>();
  int slave = -1;
  char name[128];
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  if (::openpty(&child->master, &slave, name, nullptr, &ws) != 0) {
    return base::Error::os(errno, "openpty");
  }
  // The master is also made non-blocking, since drainPty reads until nothing is queued and would
  // otherwise hang in its last read.
  setCloexec(child->master);
  ::fcntl(child->master, F_SETFL, ::fcntl(child->master, F_GETFL) | O_NONBLOCK);
  setCloexec(slave);
  if (raw) {
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened by name in the new session, so it becomes the controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // posix_spawn applies the attributes before the file actions, so the child already leads a new
  // session when it opens the terminal as descriptor 0.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  SpawnArgs args(argv);
  // What a terminal program needs to find its terminal type and helpers.
  char term[] = "TERM=xterm";
  char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  char* envp[] = {term, path, nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args.argv[0], &actions, &attr, args.argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(slave);
  // posix_spawn returns the error number rather than setting errno. The parent's slave end is
  // closed by now on either outcome; if it stayed open, the master would never report that the
  // child's side is gone.
  if (err != 0) return base::Error::os(err, "posix_spawn " + argv[0]);
  child->pid = pid;
  return child;
}

// Returns the bytes read, which can exceed `want` because a whole buffer is read at a time, or
// fall short when time runs out or the terminal closes. With UINT64_MAX it reads until one of
// these two happens.
std::uint64_t drainPty(int master, std::uint64_t want, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<char> buf(32768);
  std::uint64_t got = 0;
  while (got < want) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{master, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the deadline check, which decides whether
    // to stop.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    // As the holder's drain does: after the wake-up, read on until the
    // buffer is full or nothing more is queued.
    std::size_t filled = 0;
    ssize_t n = 0;
    while (filled < buf.size()) {
      n = ::read(master, buf.data() + filled, buf.size() - filled);
      if (n <= 0) break;
      filled += static_cast<std::size_t>(n);
    }
    got += filled;
    // Bytes read just before an error still count: the loop goes round once more and meets the
    // same end with nothing filled.
    if (filled > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
    break;  // EIO: the last slave end closed
  }
  return got;
}

namespace {

// Holds `count` terminals with a prompt child each, as one process that
// drains them itself would; ready when `marker` exists, done at the end of
// standard input.
int holdPtysMain(int count, const char* marker) {
  std::vector<std::unique_ptr<PtyChild>> ptys;
  for (int i = 0; i < count; ++i) {
    auto child = spawnOnPty(promptArgs());
    // Returning early destroys the vector, which ends the children started so far.
    if (!child) {
      std::fprintf(stderr, "holdptys: %s\n", child.error().text().c_str());
      return 1;
    }
    ptys.push_back(std::move(child.value()));
  }
  // Two bytes are the length of the prompt "$ ". Reading them before the marker is made keeps the
  // start-up work out of the idle state the driver measures.
  for (auto& p : ptys)
    drainPty(p->master, 2, milliseconds(10000));
  touch(marker);
  char byte;
  // Blocks until the driver closes this process's standard input; bytes that arrive are ignored.
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;  // the destructors end the children
}

}  // namespace

std::vector<std::string> holdPtysArgs(int count, const std::string& marker) {
  return {selfPath(), "--child", "holdptys", std::to_string(count), marker};
}

// Times `bytes` from one thread to another through a local socket, as the plain cost of moving
// that much data. The result is -1 if no socket pair could be made.
double socketPairCopyMillis(std::size_t bytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  const std::string payload(bytes, 'x');
  const auto t0 = Clock::now();
  // The sender needs its own thread: a large payload does not fit in the socket's buffer, so a
  // single thread would block in send with nobody receiving.
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < payload.size()) {
      ssize_t n = ::send(sv[0], payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  });
  std::vector<char> buf(262144);
  std::size_t got = 0;
  while (got < payload.size()) {
    ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Taken as soon as receiving ends, so joining the thread and closing the sockets are not
  // counted.
  const double ms = microsSince(t0) / 1000;
  writer.join();
  ::close(sv[0]);
  ::close(sv[1]);
  return ms;
}

// The child inherits the driver's environment, unlike one from spawnOnPty, and its three standard
// streams go to /dev/null. An error means it did not start; otherwise the value is reap's code, so
// 137 can mean that the limit was exceeded.
base::Result<int> runProgram(const std::vector<std::string>& argv, milliseconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  SpawnArgs args(argv);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, args.argv[0], &actions, nullptr, args.argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return base::Error::os(err, "posix_spawn " + argv[0]);
  return reap(pid, limit);
}

// posix_spawn does not search PATH, so callers need the full path. The first executable match
// wins, and an empty string means none was found.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Each figure comes from its own /proc file, read one after another, so they are not one snapshot.
// A file that cannot be opened leaves its figure at the default.
ProcFigures procFigures(pid_t pid) {
  ProcFigures f;
  const std::string base = "/proc/" + std::to_string(pid);
  {
    std::ifstream in(base + "/smaps_rollup");
    std::string key;
    double value = 0;
    std::string unit;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      // The first line of smaps_rollup is an address range whose second word is not a number; it
      // fails here and is skipped.
      if (!(ls >> key >> value)) continue;
      if (key == "Pss:") f.pssKiB = value;
      if (key == "Rss:") f.rssKiB = value;
    }
  }
  {
    std::ifstream in(base + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  if (DIR* d = ::opendir((base + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/task/" + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        // The match is anchored at the start of the line, so each counter is added once. The sum
        // covers threads that exist now; an ended thread takes its count with it, so a difference
        // is meaningful only while the threads stay the same.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          f.contextSwitches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
      }
    }
    ::closedir(d);
  }
  {
    std::ifstream in(base + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may itself contain spaces and parentheses, so fields are
    // counted from the last one.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      double utime = 0, stime = 0;
      // Fields after the name: state is field 3; utime and stime are 14 and 15.
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
      }
      // Both times are in clock ticks: at 100 ticks per second, 150 + 50 ticks are 2 seconds. The
      // process total includes threads that have ended, at the price of this coarse step.
      f.cpuSeconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return f;
}

// Adds the first number of each thread's schedstat, its running time in nanoseconds. It is much
// finer than the clock ticks in procFigures but loses the time of threads that have ended.
double liveThreadsCpuSeconds(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  double ns = 0;
  if (DIR* d = ::opendir(base.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(base + "/" + e->d_name + "/schedstat");
      double runNs = 0;
      if (in >> runNs) ns += runNs;
    }
    ::closedir(d);
  }
  return ns / 1e9;
}

// Counts the calling thread only, so both readings of a difference must be taken on the same
// thread.
double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// ---------------------------------------------------------------------------
// A shell holder with a greeted client.

base::Result<std::unique_ptr<testing::TestClient>> connectRetry(const std::string& socket,
                                                                milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    auto client = testing::TestClient::connect(socket);
    if (client) return client;
    // Checked after the attempt, so even a limit of zero tries once.
    if (Clock::now() >= deadline) return client.error().wrap("connect " + socket);
    std::this_thread::sleep_for(pause);
    // The pauses go 20, 40, 80, 160 and then 250 microseconds, which keeps the delay added to a
    // timed start small.
    pause = std::min(pause * 2, std::chrono::microseconds(250));
  }
}

base::Result<std::unique_ptr<HolderRun>> startHolder() {
  auto run = std::make_unique<HolderRun>();
  run->dir = std::make_unique<testing::TempDir>();
  run->socket = run->dir->file("h.sock");
  auto process = testing::HolderProcess::start(VELMAR_HOLDER_PATH,
                                               testing::launchDocument(run->secret, run->socket));
  if (!process) return process.error().wrap("start holder");
  // Handed to `run` before connecting, so that a failure below ends the holder through HolderRun's
  // destructor.
  run->process = std::move(process.value());
  auto client = connectRetry(run->socket, milliseconds(10000));
  if (!client) return client.error();
  run->client = std::move(client.value());
  auto welcome = run->client->greet(run->secret, milliseconds(10000));
  if (!welcome) return welcome.error().wrap("greet");
  run->welcome = std::move(welcome.value());
  return run;
}

// Tries to connect only once, because the holder is expected to be listening already. The old
// connection is closed first, and the new Welcome replaces the old one.
base::Error HolderRun::reconnect() {
  if (client) client->close();
  auto fresh = testing::TestClient::connect(socket);
  if (!fresh) return fresh.error();
  client = std::move(fresh.value());
  auto greeted = client->greet(secret, milliseconds(10000));
  if (!greeted) return greeted.error();
  welcome = std::move(greeted.value());
  return {};
}

base::Result<std::uint32_t> HolderRun::spawn(const holder::ChannelSpec& spec, milliseconds limit) {
  // The number is used up even if the spawn fails, so a late answer cannot be mistaken for that of
  // another channel.
  const std::uint32_t id = nextID++;
  if (auto err = client->send(holder::FrameSpawn, id, holder::MarshalJSON(spec))) return err;
  for (const auto deadline = Clock::now() + limit;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto frame = client->readFrame(std::max(left, milliseconds(1)));
    if (!frame) return frame.error().wrap("read Spawned");
    // Frames that arrive before the answer, Output of other channels included, are dropped. A
    // caller that has to count them must send the Spawn and read the frames itself.
    if (frame->Type != holder::FrameSpawned || frame->Channel != id) continue;
    holder::Spawned answer;
    if (auto err = holder::DecodeSpawned(frame->Payload, answer)) return err;
    // A refusal also arrives as a Spawned frame, with the reason in its Error field.
    if (!answer.Error.empty()) return base::Error("spawn: " + answer.Error);
    return id;
  }
}

// Asks the holder to end with a Kill on channel 0, gives it 20 seconds, and then drops the process
// object. Without a client it first connects and greets a new one, since a scenario may have
// closed its own.
void HolderRun::stop() {
  if (!process) return;
  if (client) {
    (void)client->send(holder::FrameKill, 0);
  } else if (auto fresh = connectRetry(socket, milliseconds(1000)); fresh) {
    client = std::move(fresh.value());
    if (client->greet(secret, milliseconds(5000))) (void)client->send(holder::FrameKill, 0);
  }
  (void)process->wait(milliseconds(20000));
  if (client) client->close();
  process.reset();  // kills the holder should it still run
}

// Leaves `process` empty, so the stop() in the destructor returns at once instead of waiting for
// an orderly end.
void HolderRun::abandon() {
  process.reset();  // SIGKILL and reap
  if (client) client->close();
  client.reset();
}

HolderRun::~HolderRun() {
  stop();
}

// The size matches the 80 by 24 of spawnOnPty, so the holder's terminals and the direct ones are
// alike.
holder::ChannelSpec terminalSpec(std::vector<std::string> argv) {
  holder::ChannelSpec spec;
  spec.Kind = "pty";
  spec.Argv = std::move(argv);
  spec.Cols = 80;
  spec.Rows = 24;
  return spec;
}

}  // namespace velmar::bench
