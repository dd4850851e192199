// velmar-bench: runs every scenario against the real holder beside its
// baseline, in pairs of runs, and prints median, min and max of every figure
// with the median of its paired ratios to the baseline and their spread.
//
//   velmar-bench [--reps N] [--idle-reps N] [--quick] [--peers] [--json FILE] [--only SCENARIO]
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/bench.h"

namespace velmar::bench {
namespace {

// Shown on stderr whenever parse() fails. No option asks for it, so --help gets here as an unknown
// word, with exit code 2.
const char* usage =
    "usage: velmar-bench [--reps N] [--idle-reps N] [--quick] [--peers] [--json FILE]\n"
    "                    [--only SCENARIO]\n"
    "  --reps N      pairs of runs of each timed case (default 10, throughput four times\n"
    "                as many; 1 with --quick)\n"
    "  --idle-reps N runs of the idle scenario (default 1)\n"
    "  --quick       small sizes and one pair: a smoke check that every scenario completes\n"
    "  --peers       also run the scenarios through dtach, tmux and screen\n"
    "  --json FILE   write the results as JSON\n"
    "  --only NAME   run the scenarios whose name contains NAME\n";

// Fills `o` from left to right, a repeated option overwriting its earlier value. An unknown word
// or a missing value gives false, and run() then stops before any scenario starts.
bool parse(int argc, char** argv, Options& o) {
  bool repsGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value it takes, so the loop does not read that word again as an option.
    // nullptr means the option was the last word.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--peers") {
      o.peers = true;
    } else if (a == "--reps") {
      const char* v = value();
      // atoi gives 0 for text that does not start with a number, so this one test refuses such
      // text as well as zero and negative counts.
      if (!v || std::atoi(v) < 1) return false;
      o.reps = std::atoi(v);
      repsGiven = true;
    } else if (a == "--idle-reps") {
      const char* v = value();
      if (!v || std::atoi(v) < 1) return false;
      o.idleReps = std::atoi(v);
    } else if (a == "--json") {
      const char* v = value();
      if (!v) return false;
      o.json = v;
    } else if (a == "--only") {
      const char* v = value();
      if (!v) return false;
      o.only = v;
    } else {
      return false;
    }
  }
  // Decided after the loop so that the order of the options does not matter: both "--quick --reps
  // 5" and "--reps 5 --quick" run 5 pairs.
  if (o.quick && !repsGiven) o.reps = 1;
  return true;
}

// "met", "missed" or "" for a figure without a goal.
std::string verdict(const Results& results, const Figure& f) {
  if (f.goal == 0 || f.values.empty()) return "";
  double x = median(f.values);
  if (!f.baseline.empty()) {
    // With a baseline the goal bounds the median of the paired ratios, not the value. With a goal
    // of 3, pairs of 24 ms against 10 ms give 2.4 and "met", whatever the milliseconds are.
    // Without a complete pair there is nothing to judge.
    const auto ratio = results.pairedRatio(f);
    if (!ratio) return "";
    x = ratio->median;
  }
  // A value exactly at the goal meets it in both directions.
  const bool met = f.better == Better::higher ? x >= f.goal : x <= f.goal;
  return met ? "met" : "missed";
}

// The trailing "x" marks a goal on the ratio: 2.5 with a baseline reads "<= 2.5x", while 2 without
// one reads "<= 2".
std::string goalText(const Figure& f) {
  if (f.goal == 0) return "";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %g%s", f.better == Better::higher ? ">=" : "<=", f.goal,
                f.baseline.empty() ? "" : "x");
  return buf;
}

std::string num(double v) {
  if (std::isnan(v)) return "-";
  char buf[32];
  const double a = std::fabs(v);
  std::snprintf(buf, sizeof buf,
                a >= 100  ? "%.0f"
                : a >= 10 ? "%.1f"
                : a >= 1  ? "%.2f"
                          : "%.3f",
                v);
  return buf;
}

void printTable(const Results& results) {
  std::printf(
      "\n| scenario | figure | unit | median | min | max | paired ratio | ratio q1-q3 "
      "| ratio min-max | goal | |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Figure& f : results.all()) {
    // A figure may have been declared and never measured, as when its scenario failed early. Its
    // row is still printed, and the range is searched only when there are values, since
    // min_element of an empty range has nothing to dereference.
    double lo = std::nan(""), hi = std::nan("");
    if (!f.values.empty()) {
      lo = *std::min_element(f.values.begin(), f.values.end());
      hi = *std::max_element(f.values.begin(), f.values.end());
    }
    std::string ratio = "-", quartiles, spread;
    if (const auto r = results.pairedRatio(f)) {
      ratio = num(r->median);
      quartiles = num(r->q1) + "-" + num(r->q3);
      spread = num(r->min) + "-" + num(r->max);
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", f.scenario.c_str(),
                f.name.c_str(), f.unit.c_str(), num(median(f.values)).c_str(), num(lo).c_str(),
                num(hi).c_str(), ratio.c_str(), quartiles.c_str(), spread.c_str(),
                goalText(f).c_str(), verdict(results, f).c_str());
  }
  std::printf("\n");
  for (const auto& [scenario, text] : results.notes())
    std::printf("%s: %s\n", scenario.c_str(), text.c_str());
}

// Values go out unrounded, unlike in the table, together with each pair's ratio, so that other
// tools can summarise them anew.
bool writeJSON(const Results& results, const Options& o, const std::string& path) {
  nlohmann::json doc;
  doc["reps"] = o.reps;
  doc["idleReps"] = o.idleReps;
  doc["quick"] = o.quick;
  doc["figures"] = nlohmann::json::array();
  for (const Figure& f : results.all()) {
    nlohmann::json j;
    j["scenario"] = f.scenario;
    j["name"] = f.name;
    j["unit"] = f.unit;
    j["values"] = f.values;
    // A figure without values keeps a null median and has no min or max key.
    j["median"] = f.values.empty() ? nlohmann::json() : nlohmann::json(median(f.values));
    if (!f.values.empty()) {
      j["min"] = *std::min_element(f.values.begin(), f.values.end());
      j["max"] = *std::max_element(f.values.begin(), f.values.end());
    }
    if (!f.baseline.empty()) {
      j["baseline"] = f.baseline;
      if (const auto r = results.pairedRatio(f)) {
        j["ratios"] = r->ratios;
        j["ratio"] = {
            {"median", r->median}, {"q1", r->q1}, {"q3", r->q3}, {"min", r->min}, {"max", r->max}};
      } else {
        // Null tells a baseline without a complete pair from no baseline at all, where the key is
        // absent.
        j["ratio"] = nullptr;
      }
    }
    if (f.goal != 0) {
      j["goal"] = goalText(f);
      // Also false when verdict() is empty because nothing could be judged; a null median or ratio
      // tells that case from a missed goal.
      j["met"] = verdict(results, f) == "met";
    }
    doc["figures"].push_back(j);
  }
  doc["notes"] = nlohmann::json::array();
  for (const auto& [scenario, text] : results.notes())
    doc["notes"].push_back({{"scenario", scenario}, {"text", text}});
  std::ofstream out(path);
  out << doc.dump(2) << "\n";
  return static_cast<bool>(out);
}

// Returns 2 for bad arguments, 1 when a scenario noted a failure or the JSON could not be written,
// and 0 otherwise. A missed goal shows in the table and leaves the exit code alone.
int run(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    std::fputs(usage, stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // A thousand channels need several thousand descriptors in the holder,
  // which inherits this limit.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // Raising the soft limit as far as the hard one needs no privilege.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }

  Results results;
  // The context copies the options but refers to `results`, so what the scenarios add is what is
  // printed below. The peer paths stay empty without --peers, which is how scenarios know to skip
  // them.
  Context ctx{options, results, {}, {}, {}};
  if (options.peers) {
    ctx.dtach = findProgram("dtach");
    ctx.tmux = findProgram("tmux");
    // This text does not begin with "failed:", so an absent peer does not turn the exit code into
    // 1.
    if (ctx.dtach.empty()) results.note("peers", "dtach is not installed");
    if (ctx.tmux.empty()) results.note("peers", "tmux is not installed");
    ctx.screen = findProgram("screen");
    if (ctx.screen.empty()) results.note("peers", "screen is not installed");
  }
  const std::pair<const char*, void (*)(Context&)> scenarios[] = {
      {"throughput", throughputScenario},
      {"latency", latencyScenario},
      {"spawn", spawnScenario},
      {"reconnect", reconnectScenario},
      {"idle", idleScenario},
      {"stalled", stalledScenario},
      {"launcher", launcherScenario},
      {"client echo", clientEchoScenario},
      {"reattach", reattachScenario},
  };
  const auto started = Clock::now();
  for (const auto& [name, body] : scenarios) {
    // A case-sensitive substring match: "re" runs both reconnect and reattach. A name that matches
    // nothing runs no scenario.
    if (!options.only.empty() && std::strstr(name, options.only.c_str()) == nullptr) continue;
    const auto t0 = Clock::now();
    std::fprintf(stderr, "bench: %s ...", name);
    std::fflush(stderr);
    body(ctx);
    std::fprintf(stderr, " %.1f s\n", microsSince(t0) / 1e6);
  }
  // Printed before the JSON is written, so an unwritable path does not lose the measurements.
  printTable(results);
  std::printf("total %.1f s\n", microsSince(started) / 1e6);
  if (!options.json.empty() && !writeJSON(results, options, options.json)) {
    std::fprintf(stderr, "velmar-bench: cannot write %s\n", options.json.c_str());
    return 1;
  }
  // rfind with position 0 tests the prefix alone. The prefix is the one fail() in
  // client_scenarios.cpp puts before its notes, so the two must change together.
  for (const auto& [scenario, text] : results.notes())
    if (text.rfind("failed:", 0) == 0) return 1;
  return 0;
}

// The driver is the holder's client in most scenarios and reads Output
// frames of up to 256 KiB, each into memory of its own. With the C library's
// default thresholds its heap handed those pages back after nearly every
// frame and took them anew, faulting each one in again: the Spawn behind one
// 256 KiB frame of replay waited 0.2-0.3 ms longer for it, which the figures
// counted as the holder's. A client that keeps its memory pays none of it.
void keepClientMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace
}  // namespace velmar::bench

int main(int argc, char** argv) {
  try {
    // Must come first: scenarios start this same binary again as their test program, and such a
    // child has to run its mode and exit instead of starting a benchmark of its own.
    if (auto code = velmar::bench::childMain(argc, argv)) return *code;
    // Set before run() so that the thresholds already hold when the scenarios allocate their
    // buffers.
    velmar::bench::keepClientMemory();
    return velmar::bench::run(argc, argv);
  } catch (const std::exception& e) {
    // Catching here guarantees that the stack unwinds, so destructors such as that of Attached
    // still end their children.
    std::fprintf(stderr, "velmar-bench: %s\n", e.what());
    return 1;
  }
}
