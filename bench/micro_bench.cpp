// Micro-benchmarks of the code every byte and every frame passes through:
// the frame codec, Output and Input frames, the documents, the output buffer
// and the Windows command-line escaping.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/holder/batch.h"
#include "internal/holder/holder.h"
#include "internal/holder/output_buffer.h"
#include "internal/holder/protocol.h"
#include "internal/platform/cmdline.h"

namespace velmar::holder {
namespace {

// A stream over bytes in memory, rewound for each iteration.
class MemoryReader final : public base::ByteReader {
 public:
  // Only views the bytes: the buffer behind `data` must outlive the reader and must not be changed
  // or reallocated while it is in use.
  explicit MemoryReader(std::string_view data) : data_(data), rest_(data) {}
  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    // Reads are cut to what is left, so the end of the data shows as a read of 0 bytes rather than
    // an error.
    n = std::min(n, rest_.size());
    std::copy_n(rest_.data(), n, dst);
    rest_.remove_prefix(n);
    return n;
  }
  void rewind() { rest_ = data_; }

 private:
  std::string_view data_;
  std::string_view rest_;
};

void BM_AppendFrame(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 'x');
  // Kept outside the loop and only cleared, so the storage it has grown can be used again and the
  // loop mostly times the framing and the copy.
  Bytes out;
  for (auto _ : state) {
    out.clear();
    appendFrame(out, FrameOutput, 7, payload);
    benchmark::DoNotOptimize(out.data());
  }
  // The size is that of the last frame built, header and payload together, so the rate counts more
  // than the payload bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_AppendFrame)->Arg(0)->Arg(64)->Arg(32768)->Arg(262144);

// 64 frames back to back, read through the 64 KiB buffered reader the
// holder's connections use.
void BM_ReadFrame(benchmark::State& state) {
  const Bytes payload(static_cast<std::size_t>(state.range(0)), 'x');
  Bytes stream;
  for (int i = 0; i < 64; ++i)
    appendFrame(stream, FrameInput, 1, payload);
  MemoryReader source(stream);
  for (auto _ : state) {
    source.rewind();
    // Made anew for each pass, so no bytes buffered in the previous pass are left over after the
    // rewind. Its construction is part of the measured time.
    BufferedReader reader(source, connReadBufferSize);
    for (int i = 0; i < 64; ++i) {
      auto frame = ReadFrame(reader);
      benchmark::DoNotOptimize(frame);
    }
  }
  // One iteration reads 64 frames; counting them as items gives a rate per frame.
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
// Empty and one-byte frames all fit in one fill of the 64 KiB buffer, while a payload of 262144
// bytes is four times its size and needs several reads.
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(1)->Arg(4096)->Arg(262144);

// A keystroke as a client sends it and the holder reads it.
void BM_InputFrameRoundTrip(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    out.clear();
    appendFrame(out, FrameInput, 1, "k");
    // Created after the frame is complete because it views `out`. ReadFrame takes it directly,
    // without a buffered reader in between, so encoding and decoding one small frame is all that
    // is timed.
    MemoryReader source(out);
    auto frame = ReadFrame(source);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_InputFrameRoundTrip);

// A holder whose one connection knows `channels` terminal channels, its
// Welcome already collected.
struct CollectFixture {
  std::unique_ptr<holder> h;
  std::shared_ptr<conn> c;
  std::vector<std::shared_ptr<channel>> chans;

  // The channels are registered before the connection is accepted, so it knows them from the
  // start. The result of the first collect is thrown away, which keeps the Welcome out of the
  // timed batches.
  explicit CollectFixture(int channels) {
    Launch launch;
    launch.Secret = Bytes("s");
    h = newHolder(std::move(launch), nullptr);
    ChannelSpec spec;
    spec.Kind = "pty";
    for (int i = 1; i <= channels; ++i)
      chans.push_back(h->registerChannel(static_cast<std::uint32_t>(i), spec));
    c = h->accept(nullptr);
    (void)h->collect(*c);
  }
};

// The writer's batch of Output frames: one 256 KiB chunk per channel, taken
// from buffers filled with drain-sized appends.
void BM_CollectOutput(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  CollectFixture f(channels);
  const std::string read(outputBlockSize, 'o');
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // Each collect empties what it takes, so the buffers are refilled for every iteration with the
    // clock stopped. Timing the refill would mix the cost of appending into that of collecting.
    state.PauseTiming();
    for (auto& ch : f.chans)
      for (std::size_t n = 0; n < outputChunkSize; n += outputBlockSize)
        f.h->appendOutput(*ch, read);
    state.ResumeTiming();
    OutboundBatch batch = f.h->collect(*f.c);
    // Added up from the batches themselves, so frame headers count, and a batch that took less
    // than was appended would not be credited with the rest.
    bytes += static_cast<std::int64_t>(batch.bytes.size());
    benchmark::DoNotOptimize(batch.bytes.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_CollectOutput)->Arg(1)->Arg(16);

// The drain's append into a full buffer (every append trims the oldest).
void BM_AppendOutputFull(benchmark::State& state) {
  OutputBuffer buf;
  const std::string read(static_cast<std::size_t>(state.range(0)), 'o');
  // Fills the buffer to its limit before timing starts, so the first timed append already has to
  // make room, just as the later ones do.
  for (std::size_t n = 0; n < maxBufferedOutput; n += read.size())
    buf.append(read);
  for (auto _ : state)
    buf.append(read);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_AppendOutputFull)->Arg(64)->Arg(32768);

// Append a drain read, take it out again as the writer does.
void BM_AppendTake(benchmark::State& state) {
  OutputBuffer buf;
  const std::string read(static_cast<std::size_t>(state.range(0)), 'o');
  Bytes out;
  // Reserved up front so that growing `out` does not show in the first iterations.
  out.reserve(outputChunkSize);
  for (auto _ : state) {
    buf.append(read);
    out.clear();
    // The largest read is 32768 bytes, less than the chunk asked for, so each take can empty the
    // buffer and the next iteration starts from the same state.
    benchmark::DoNotOptimize(buf.take(outputChunkSize, out));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_AppendTake)->Arg(1)->Arg(4096)->Arg(32768);

// Channels are numbered from 1 and NextChannel is one past the last. Every seventh entry sets the
// flag, so 100 channels have 14 of them and a single channel has none. The values are fixed, so
// the document is the same in each run.
Welcome welcomeOf(int channels) {
  Welcome w;
  w.Protocol = 1;
  w.HolderVersion = "v0.3.7";
  w.HolderPid = 4242;
  w.HolderPidStart = 133000000000000000ULL;
  w.Connection = 3;
  w.NextChannel = static_cast<std::uint32_t>(channels + 1);
  for (int i = 1; i <= channels; ++i) {
    w.Channels.push_back({static_cast<std::uint32_t>(i), 10000 + i, 133000000000000000ULL + i, true,
                          120, 40, i % 7 == 0, ""});
  }
  return w;
}

// Shared by the encoding and the decoding benchmark, so both work on the same document.
ChannelSpec specOf() {
  ChannelSpec s;
  s.Kind = "pty";
  s.Argv = std::vector<std::string>{"/usr/bin/bash", "-l", "-c", "exec make -j8 all"};
  s.Dir = "/home/user/project";
  s.Env = std::vector<std::string>{"HOME=/home/user", "PATH=/usr/local/bin:/usr/bin:/bin",
                                   "TERM=xterm-256color", "LANG=C.UTF-8"};
  s.Cols = 120;
  s.Rows = 40;
  s.BeforeKill = Bytes("exit\n");
  return s;
}

void BM_MarshalWelcome(benchmark::State& state) {
  const Welcome w = welcomeOf(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(MarshalJSON(w));
}
BENCHMARK(BM_MarshalWelcome)->Arg(1)->Arg(100);

void BM_DecodeWelcome(benchmark::State& state) {
  const std::string json = MarshalJSON(welcomeOf(static_cast<int>(state.range(0))));
  // The same object receives every decoded document, so passes after the first write over existing
  // values rather than into a fresh object.
  Welcome out;
  for (auto _ : state)
    benchmark::DoNotOptimize(DecodeWelcome(json, out));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_DecodeWelcome)->Arg(1)->Arg(100);

void BM_MarshalChannelSpec(benchmark::State& state) {
  const ChannelSpec s = specOf();
  for (auto _ : state)
    benchmark::DoNotOptimize(MarshalJSON(s));
}
BENCHMARK(BM_MarshalChannelSpec);

void BM_DecodeChannelSpec(benchmark::State& state) {
  const std::string json = MarshalJSON(specOf());
  ChannelSpec out;
  for (auto _ : state)
    benchmark::DoNotOptimize(DecodeChannelSpec(json, out));
}
BENCHMARK(BM_DecodeChannelSpec);

void BM_DecodeHello(benchmark::State& state) {
  const std::string json = MarshalJSON(Hello{Bytes(32, 's')});
  Hello out;
  for (auto _ : state)
    benchmark::DoNotOptimize(DecodeHello(json, out));
}
BENCHMARK(BM_DecodeHello);

void BM_DecodeResize(benchmark::State& state) {
  const std::string json = MarshalJSON(Resize{120, 40});
  Resize out;
  for (auto _ : state)
    benchmark::DoNotOptimize(DecodeResize(json, out));
}
BENCHMARK(BM_DecodeResize);

void BM_ExitFrame(benchmark::State& state) {
  const Exit e{137, 1999, "kill", true};
  // Covers the JSON text and the frame around it together, unlike the Marshal benchmarks, which
  // stop at the text.
  for (auto _ : state)
    benchmark::DoNotOptimize(jsonFrame(FrameExit, 5, e));
}
BENCHMARK(BM_ExitFrame);

void BM_EscapeArg(benchmark::State& state) {
  // The space forces quoting, but none of these backslashes stands before a quote, so they stay
  // single.
  const std::string plain = "C:\\Program Files\\Tool\\bin\\tool.exe";
  // Covers the harder cases of the Windows rules: quotes inside the argument, one and two
  // backslashes before a quote, backslashes in plain text, and one at the very end, where the
  // closing quote would follow it.
  const std::string nasty = "say \"hi\\\" there\\\\\" and \\\\ more \"quotes\"\\";
  const std::string& arg = state.range(0) == 0 ? plain : nasty;
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::escapeArg(arg));
}
BENCHMARK(BM_EscapeArg)->Arg(0)->Arg(1);

void BM_BatchLaunch(benchmark::State& state) {
  const std::vector<std::string> argv = {"C:\\tools\\build.cmd", "--target", "all files",
                                         "C:\\src\\my project", "-DNAME=value"};
  // A fixed answer takes the place of a system query, so the benchmark times only the building of
  // the command line and does not depend on the machine it runs on.
  const SystemDirectory systemDirectory = [] {
    return base::Result<std::string>(std::string("C:\\Windows\\system32"));
  };
  for (auto _ : state)
    benchmark::DoNotOptimize(batchLaunch(argv, systemDirectory));
}
BENCHMARK(BM_BatchLaunch);

}  // namespace
}  // namespace velmar::holder

// Supplies main(), which runs the benchmarks that the BENCHMARK lines registered during static
// initialisation.
BENCHMARK_MAIN();
