// Frame and document coding on the holder's hot paths: reading client frames
// through the connection's buffered reader, building writer batches, and
// encoding and decoding the control documents.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal/holder/protocol.h"

namespace velmar::holder {
namespace {

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    n = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A stream of frames of one payload size, read back through a 64 KiB buffer.
void BM_ReadFrame(benchmark::State& state) {
  const auto payloadSize = static_cast<std::size_t>(state.range(0));
  constexpr int frames = 256;
  Bytes stream;
  for (int i = 0; i < frames; ++i)
    appendFrame(stream, FrameInput, 1, std::string(payloadSize, 'i'));
  for (auto _ : state) {
    MemoryReader source(stream);
    BufferedReader reader(source, 65536);
    for (int i = 0; i < frames; ++i)
      benchmark::DoNotOptimize(ReadFrame(reader));
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_ReadFrame)->Arg(0)->Arg(16)->Arg(4096)->Arg(262144);

// One writer batch: a control frame and one output chunk for each of 8 channels.
void BM_AppendBatch(benchmark::State& state) {
  const auto chunkSize = static_cast<std::size_t>(state.range(0));
  const std::string chunk(chunkSize, 'o');
  const Frame exit = jsonFrame(FrameExit, 3, Exit{0, 1200, "", false});
  for (auto _ : state) {
    Bytes batch;
    appendFrame(batch, exit);
    for (std::uint32_t id = 1; id <= 8; ++id)
      appendFrame(batch, FrameOutput, id, chunk);
    appendFrame(batch, FrameCaughtUp, 0, {});
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(8 * chunkSize));
}
BENCHMARK(BM_AppendBatch)->Arg(64)->Arg(262144);

Welcome welcomeWith(int channels) {
  Welcome w{1, "v0.3.7", 4242, 133713371337133713u, 2, 1, {}};
  for (int i = 1; i <= channels; ++i) {
    w.Channels.push_back(
        {static_cast<std::uint32_t>(i), 1000 + i, 133713371337133713u, true, 120, 40, false, ""});
  }
  w.NextChannel = static_cast<std::uint32_t>(channels + 1);
  return w;
}

ChannelSpec typicalSpec() {
  ChannelSpec spec;
  spec.Kind = "pty";
  spec.Argv = std::vector<std::string>{"/bin/bash", "-l"};
  spec.Dir = "/home/user/project";
  spec.Env = std::vector<std::string>{"HOME=/home/user", "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "TERM=xterm-256color", "LANG=C.UTF-8"};
  spec.Cols = 120;
  spec.Rows = 40;
  spec.BeforeKill = Bytes("exit\r");
  return spec;
}

void BM_EncodeExit(benchmark::State& state) {
  const Exit e{137, 52000, "kill", true};
  for (auto _ : state)
    benchmark::DoNotOptimize(MarshalJSON(e));
}
BENCHMARK(BM_EncodeExit);

void BM_EncodeWelcome(benchmark::State& state) {
  const Welcome w = welcomeWith(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(MarshalJSON(w));
}
BENCHMARK(BM_EncodeWelcome)->Arg(0)->Arg(16);

void BM_EncodeChannelSpec(benchmark::State& state) {
  const ChannelSpec spec = typicalSpec();
  for (auto _ : state)
    benchmark::DoNotOptimize(MarshalJSON(spec));
}
BENCHMARK(BM_EncodeChannelSpec);

void BM_DecodeHello(benchmark::State& state) {
  const std::string json = MarshalJSON(Hello{Bytes(32, 's')});
  for (auto _ : state) {
    Hello h;
    benchmark::DoNotOptimize(DecodeHello(json, h));
  }
}
BENCHMARK(BM_DecodeHello);

void BM_DecodeResize(benchmark::State& state) {
  const std::string json = MarshalJSON(Resize{120, 40});
  for (auto _ : state) {
    Resize r;
    benchmark::DoNotOptimize(DecodeResize(json, r));
  }
}
BENCHMARK(BM_DecodeResize);

void BM_DecodeChannelSpec(benchmark::State& state) {
  const std::string json = MarshalJSON(typicalSpec());
  for (auto _ : state) {
    ChannelSpec spec;
    benchmark::DoNotOptimize(DecodeChannelSpec(json, spec));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_DecodeChannelSpec);

void BM_DecodeWelcome(benchmark::State& state) {
  const std::string json = MarshalJSON(welcomeWith(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    Welcome w;
    benchmark::DoNotOptimize(DecodeWelcome(json, w));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(json.size()));
}
BENCHMARK(BM_DecodeWelcome)->Arg(0)->Arg(16);

}  // namespace
}  // namespace velmar::holder

BENCHMARK_MAIN();
