// Channel programs for the end-to-end tests; the first argument picks the
// behaviour:
//   stream N        writes records 0..N-1 of the numbered stream, then exits 0
//   flood           writes the numbered stream until it is killed
//   noread          says "ready" and never reads its input
//   closetty        says "closing", closes its standard handles and leaves
//                   its terminal, lives on
//   closestdin      closes its standard input, says "ready", lives on
//   forkbg PIDFILE  starts a process of its own that keeps the terminal open,
//                   writes that process's pid to PIDFILE, exits 0
//   echoline        reads one line and writes "got LINE"
//   readline FILE   reads one line, puts it into FILE, lives on
//   cat             copies its input to its output until the input ends
//   sleep SECONDS   waits, then exits 0
//   exit CODE       exits with CODE
//   crash [thread]  says "crashing", then writes through a null pointer (in
//                   another thread with "thread")
// Output to a terminal is made raw first, so that it arrives byte for byte
// where the terminal passes bytes on.
#include "cmd/velmar-holder/reliability_child.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmd/velmar-holder/reliability_stream.h"

namespace velmar::reliability {

namespace {

void say(const std::string& text) {
  (void)writeOutput(text.data(), text.size());
}

int stream(std::uint64_t records) {
  rawOutput();
  constexpr std::size_t perWrite = 512;
  std::vector<char> buf(perWrite * recordSize);
  for (std::uint64_t n = 0; records == 0 || n < records;) {
    const std::size_t count =
        records == 0 ? perWrite
                     : static_cast<std::size_t>(std::min<std::uint64_t>(perWrite, records - n));
    fillRecords(buf.data(), n, count);
    if (!writeOutput(buf.data(), count * recordSize)) return 1;
    n += count;
  }
  return 0;
}

// One line of input, without its end (LF, or CR as a terminal sends Enter).
std::string inputLine() {
  std::string line;
  char c;
  while (readInput(&c, 1) == 1 && c != '\n' && c != '\r')
    line += c;
  return line;
}

// Writes through a null pointer, in another thread when `inThread`.
[[noreturn]] void crash(bool inThread) {
  auto fault = [] {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  };
  if (inThread) {
    std::thread(fault).join();
  } else {
    fault();
  }
  std::abort();
}

int copyInput() {
  std::vector<char> buf(65536);
  for (;;) {
    const std::size_t n = readInput(buf.data(), buf.size());
    if (n == 0) return 0;
    if (!writeOutput(buf.data(), n)) return 1;
  }
}

}  // namespace

int runChild(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  const std::string arg = args.size() > 1 ? args[1] : "";
  const bool hasArg = args.size() > 1;
  if (mode == "stream" && hasArg) return stream(std::strtoull(arg.c_str(), nullptr, 10));
  if (mode == "flood") return stream(0);
  if (mode == "noread") {
    say("ready\n");
    liveOn();
  }
  if (mode == "closetty") {
    say("closing\n");
    leaveTerminal();
    liveOn();
  }
  if (mode == "closestdin") {
    closeInput();
    say("ready\n");
    liveOn();
  }
  if (mode == "forkbg" && hasArg) {
    if (!startBackground(arg)) return 1;
    say("parent exits\n");
    return 0;
  }
  if (mode == "echoline") {
    say("got " + inputLine() + "\n");
    return 0;
  }
  if (mode == "readline" && hasArg) {
    if (!replaceFile(arg, inputLine())) return 1;
    liveOn();
  }
  if (mode == "cat") return copyInput();
  if (mode == "sleep" && hasArg) {
    sleepSeconds(static_cast<unsigned>(std::strtoul(arg.c_str(), nullptr, 10)));
    return 0;
  }
  if (mode == "exit" && hasArg) return std::atoi(arg.c_str());
  if (mode == "crash") {
    say("crashing\n");
    crash(arg == "thread");
  }
  say("reliability_child: unknown mode\n");
  return 2;
}

}  // namespace velmar::reliability
