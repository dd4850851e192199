// Spawn cost against the holder's resident memory: startProcess (one clone
// that shares the holder's memory, then execve) beside a plain fork and exec
// of the same program, with no extra memory and with a large resident heap.
//
//   child_bench [MiB resident, default 512] [rounds, default 100]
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

void childLayer(double& start, double& cycle) {
  velmar::holder::StartOptions options;
  options.argv = {program};
  options.stdoutPath = "/dev/null";
  options.stderrPath = "/dev/null";
  auto t0 = Clock::now();
  auto proc = velmar::holder::startProcess([] { return false; }, options);
  start = microsSince(t0);
  if (!proc) {
    std::fprintf(stderr, "start: %s\n", proc.error().text().c_str());
    std::exit(1);
  }
  proc.value()->wait();
  proc.value()->release();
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
  return 0;
}
