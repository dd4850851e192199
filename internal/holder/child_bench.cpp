// Spawn cost against the holder's resident memory: startProcess (one clone
// that shares the holder's memory, then execve) beside a plain fork and exec
// of the same program, with no extra memory and with a large resident heap.
// Then the cost of a channel's end against the machine's process count: the
// descendants check of an exited child, and the kill of a running one, with
// no other processes of this program and with many unrelated ones.
//
//   child_bench [MiB resident, default 512] [rounds, default 100]
//               [unrelated processes, default 5000]
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "internal/holder/child.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* program = "/bin/true";

struct Figures {
  double startMedianUs = 0;  // until the child is running (fork returned / startProcess returned)
  double cycleMedianUs = 0;  // until its exit was collected
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Figures measure(int rounds, const std::function<void(double&, double&)>& once) {
  std::vector<double> starts, cycles;
  for (int i = 0; i < rounds; ++i) {
    double start = 0, cycle = 0;
    once(start, cycle);
    starts.push_back(start);
    cycles.push_back(cycle);
  }
  return {median(starts), median(cycles)};
}

double microsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void forkExec(double& start, double& cycle) {
  char* const argv[] = {const_cast<char*>(program), nullptr};
  char* const envp[] = {nullptr};
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(program, argv, envp);
    ::_exit(127);
  }
  start = microsSince(t0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  cycle = microsSince(t0);
}

velmar::holder::StartOptions pipeChild(std::vector<std::string> argv) {
  velmar::holder::StartOptions options;
  options.argv = std::move(argv);
  options.stdoutPath = "/dev/null";
  options.stderrPath = "/dev/null";
  return options;
}

std::unique_ptr<velmar::holder::process> startChild(const velmar::holder::StartOptions& options) {
  auto proc = velmar::holder::startProcess([] { return false; }, options);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().text().c_str());
    std::exit(1);
  }
  return std::move(proc).value();
}

// The end of an exited channel child: its descendants check and release.
void endOfExited(double& start, double& cycle) {
  auto proc = startChild(pipeChild({program}));
  proc->wait();
  auto t0 = Clock::now();
  (void)proc->descendants();
  proc->release();
  start = cycle = microsSince(t0);
}

// The kill of a running channel child, until its exit was collected.
void killOfRunning(double& start, double& cycle) {
  auto proc = startChild(pipeChild({"/bin/sleep", "60"}));
  auto t0 = Clock::now();
  proc->kill();
  start = microsSince(t0);
  proc->wait();
  (void)proc->descendants();
  proc->release();
  cycle = microsSince(t0);
}

// Processes that only wait to be killed, sharing this program's memory so
// that thousands cost little more than their kernel records. Each dies with
// this program.
class Sleepers {
 public:
  explicit Sleepers(int count) : stacks_(static_cast<std::size_t>(count) * stackSize) {
    void* base =
        ::mmap(nullptr, stacks_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    for (int i = 0; i < count; ++i) {
      char* top = base_ + (static_cast<std::size_t>(i) + 1) * stackSize;
      const pid_t pid = ::clone(sleep, top, CLONE_VM | SIGCHLD, nullptr);
      if (pid < 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      ::waitpid(pid, nullptr, 0);
    if (base_) ::munmap(base_, stacks_);
  }
  int count() const { return static_cast<int>(pids_.size()); }

 private:
  static constexpr std::size_t stackSize = 16 * 1024;
  static int sleep(void*) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    for (;;)
      ::syscall(SYS_pause);
  }
  std::size_t stacks_;
  char* base_ = nullptr;
  std::vector<pid_t> pids_;
};

void childLayer(double& start, double& cycle) {
  auto t0 = Clock::now();
  auto proc = startChild(pipeChild({program}));
  start = microsSince(t0);
  proc->wait();
  proc->release();
  cycle = microsSince(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 100;
  std::printf("%-26s %12s %14s %14s\n", "", "resident MiB", "start us (med)", "cycle us (med)");
  std::unique_ptr<char[]> heap;
  for (std::size_t resident : {std::size_t{0}, mib}) {
    if (resident > 0) {
      heap.reset(new char[resident << 20]);
      std::memset(heap.get(), 1, resident << 20);  // resident, not just reserved
    }
    const struct {
      const char* name;
      void (*fn)(double&, double&);
    } ways[] = {{"fork + exec", forkExec}, {"startProcess", childLayer}};
    for (const auto& way : ways) {
      Figures f = measure(rounds, way.fn);
      std::printf("%-26s %12zu %14.0f %14.0f\n", way.name, resident, f.startMedianUs,
                  f.cycleMedianUs);
    }
  }

  const int others = argc > 3 ? std::atoi(argv[3]) : 5000;
  const int endRounds = std::max(5, rounds / 5);
  std::printf("\n%-26s %12s %14s %14s\n", "channel end", "processes", "call us (med)",
              "until reaped");
  for (int wanted : {0, others}) {
    Sleepers sleepers(wanted);
    if (sleepers.count() < wanted) {
      std::fprintf(stderr, "only %d of %d unrelated processes started\n", sleepers.count(), wanted);
    }
    const struct {
      const char* name;
      void (*fn)(double&, double&);
    } ways[] = {{"exited: descendants", endOfExited}, {"running: kill", killOfRunning}};
    for (const auto& way : ways) {
      Figures f = measure(endRounds, way.fn);
      std::printf("%-26s %12d %14.0f %14.0f\n", way.name, sleepers.count(), f.startMedianUs,
                  f.cycleMedianUs);
    }
  }
  return 0;
}
