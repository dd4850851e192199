// The benchmark driver: scenarios against the real holder, each beside the
// baseline it is judged by, measured in the same run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/testing/holder_process.h"
#include "internal/testing/support.h"
#include "internal/testing/test_client.h"

namespace velmar::bench {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options {
  // Pairs of runs of each timed case: a figure near its goal needs enough of
  // them for the median of the pairs' ratios to hold still on a busy machine.
  int reps = 10;
  // Runs of the idle scenario: memory and thread counts barely move between
  // runs, and one run with 1000 channels is as long as all timed cases.
  int idleReps = 1;
  bool quick = false;
  bool peers = false;
  std::string json;
  std::string only;  // run only scenarios whose key contains this
};

// How a figure is judged against its goal.
enum class Better { higher, lower };

// One measured quantity across the repetitions.
struct Figure {
  std::string scenario;
  std::string name;
  std::string unit;
  Better better = Better::lower;
  // One value per run; a figure with a baseline has its i-th value measured
  // in the same pair of runs as the baseline's i-th value.
  std::vector<double> values;
  // The figure of the same scenario this one is divided by; empty: none.
  std::string baseline;
  // The goal: the median of the paired ratios to the baseline (when there is
  // one) or the median value itself must be at most (Better::lower) or at
  // least (Better::higher) this. 0: no goal.
  double goal = 0;
  std::string note;
};

// The ratios of a figure to its baseline, pair by pair, summarised.
struct PairedRatio {
  std::vector<double> ratios;  // values[i] / baseline.values[i]
  double median = 0;
  double q1 = 0, q3 = 0;    // the interquartile range
  double min = 0, max = 0;  // and the whole spread
};

class Results {
 public:
  // The figure of this scenario and name, created on first use.
  Figure& figure(const std::string& scenario, const std::string& name, const std::string& unit,
                 Better better, const std::string& baseline = {}, double goal = 0);
  void add(const std::string& scenario, const std::string& name, double value);
  void note(const std::string& scenario, const std::string& text);
  const std::vector<Figure>& all() const { return figures_; }
  const std::vector<std::pair<std::string, std::string>>& notes() const { return notes_; }
  const Figure* find(const std::string& scenario, const std::string& name) const;
  // The paired ratios of `f` to its baseline; nullopt without a baseline or
  // without a complete pair.
  std::optional<PairedRatio> pairedRatio(const Figure& f) const;

 private:
  std::vector<Figure> figures_;
  std::vector<std::pair<std::string, std::string>> notes_;
};

double median(std::vector<double> v);
// The q-quantile (0..1) of v.
double quantile(std::vector<double> v, double q);
double microsSince(Clock::time_point t0);

// Runs one pair: the baseline and the holder's case back to back, the
// baseline first in even pairs and second in odd ones, so that neither side
// always runs on a machine the other has just warmed or loaded.
void runPair(int pair, const std::function<void()>& baseline, const std::function<void()>& holder);

// ---------------------------------------------------------------------------
// Processes and terminals.

// Writes all of it (a blocking descriptor); false on a failed write.
bool writeAll(int fd, const char* p, std::size_t n);

// This program's own path: its child modes run the test programs.
const std::string& selfPath();
// Argument lists of this program's child modes (see childMain).
std::vector<std::string> emitArgs(std::uint64_t bytes, bool lines, bool hold,
                                  const std::string& marker = {});
std::vector<std::string> echoArgs();
std::vector<std::string> promptArgs();
std::vector<std::string> holdPtysArgs(int count, const std::string& marker);
// A child that writes `bytes` flat bytes, creates `marker`, and then writes
// `bytes` more and creates the marker again for each byte it reads.
std::vector<std::string> refillArgs(std::uint64_t bytes, const std::string& marker);
// The pty output the emitter produces for `bytes` with newlines: each
// newline leaves the terminal as CR LF.
std::uint64_t terminalBytes(std::uint64_t bytes, bool lines);
// Runs a child mode when argv names one; returns its exit code, or nullopt.
std::optional<int> childMain(int argc, char** argv);

// A program started on a pseudo-terminal this process owns.
struct PtyChild {
  int master = -1;
  pid_t pid = -1;
  ~PtyChild();
  PtyChild() = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Kills (when still running) and reaps the child.
  void end();
  // Reaps the child, waiting at most `limit`; SIGKILL after that.
  int wait(milliseconds limit);
};
base::Result<std::unique_ptr<PtyChild>> spawnOnPty(const std::vector<std::string>& argv,
                                                   bool raw = false);
// Reads the master until `want` bytes arrived, the terminal ended or
// `limit` passed; returns the count.
std::uint64_t drainPty(int master, std::uint64_t want, milliseconds limit);

// Milliseconds to copy `bytes` from one end of a Unix-domain socket pair to
// the other (a writer task and a reader); -1 when no pair could be made.
double socketPairCopyMillis(std::size_t bytes);

// Runs a program to its end (posix_spawn, output to the null device) within
// `limit`; its exit code, or an error.
base::Result<int> runProgram(const std::vector<std::string>& argv, milliseconds limit);
// Whether `name` is an executable found on PATH; its full path, else "".
std::string findProgram(const std::string& name);

// Figures of a running process from /proc.
struct ProcFigures {
  double pssKiB = 0;
  double rssKiB = 0;
  int threads = 0;
  std::uint64_t contextSwitches = 0;  // voluntary and not, of every thread
  double cpuSeconds = 0;              // user and system, to the clock tick
};
ProcFigures procFigures(pid_t pid);
// CPU time of the running threads of a process, to the nanosecond (threads
// that ended are not counted: for a window in which none end).
double liveThreadsCpuSeconds(pid_t pid);
// CPU time of the calling thread.
double threadCpuSeconds();

// ---------------------------------------------------------------------------
// A shell holder started for a scenario, with a greeted client.
struct HolderRun {
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::HolderProcess> process;
  std::unique_ptr<testing::TestClient> client;
  std::string socket;
  std::string secret = "bench-secret";
  holder::Welcome welcome;
  std::uint32_t nextID = 1;

  ~HolderRun();
  // Takes the connection over with a fresh client and reads its Welcome.
  base::Error reconnect();
  // Spawns a channel and waits for its Spawned answer; the channel id.
  base::Result<std::uint32_t> spawn(const holder::ChannelSpec& spec, milliseconds limit);
  // Kills every channel (the holder then exits) and waits for the holder.
  void stop();
  // Kills the holder at once; its children end on the hang-up of their
  // terminals. For a holder of many channels whose ends are not measured.
  void abandon();
};
base::Result<std::unique_ptr<HolderRun>> startHolder();
// Connects to `socket`, retrying while the holder is not yet listening.
base::Result<std::unique_ptr<testing::TestClient>> connectRetry(const std::string& socket,
                                                                milliseconds limit);
holder::ChannelSpec terminalSpec(std::vector<std::string> argv);

// ---------------------------------------------------------------------------
// Scenarios: each runs `reps` times and adds its figures.
struct Context {
  Options options;
  Results& results;
  std::string dtach;  // full paths of the peers, "" when absent or not asked for
  std::string tmux;
  std::string screen;
};
void throughputScenario(Context& ctx);
void latencyScenario(Context& ctx);
void spawnScenario(Context& ctx);
void reconnectScenario(Context& ctx);
void idleScenario(Context& ctx);
void stalledScenario(Context& ctx);
void launcherScenario(Context& ctx);
// client_scenarios.cpp: velmar-client in a terminal of ours.
void clientEchoScenario(Context& ctx);
void reattachScenario(Context& ctx);
// The child modes of client_scenarios.cpp (see childMain).
std::optional<int> clientChildMain(const std::string& mode, int argc, char** argv);

}  // namespace velmar::bench
