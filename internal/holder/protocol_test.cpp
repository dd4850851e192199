#include "internal/holder/protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmar::holder {
namespace {

using base::ErrorKind;

// Serves `data` in reads of at most `chunk` bytes; fails with `failure` once
// `failAt` bytes were served.
class ChunkedReader final : public ByteReader {
 public:
  ChunkedReader(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  void failAt(std::size_t at, base::Error failure) {
    failAt_ = at;
    failure_ = std::move(failure);
  }

  base::Result<std::size_t> read(char* dst, std::size_t n) override {
    if (failure_ && pos_ == failAt_) return failure_;
    std::size_t limit = data_.size();
    if (failure_) limit = std::min(limit, failAt_);
    const std::size_t take = std::min({n, chunk_, limit - pos_});
    std::memcpy(dst, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t failAt_ = 0;
  base::Error failure_;
};

constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 7, 13, 32, 1024};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values)
    out += static_cast<char>(v);
  return out;
}

std::string header(std::uint8_t type, std::uint32_t channel, std::uint32_t length) {
  std::string out(frameHeaderSize, '\0');
  putHeader(reinterpret_cast<std::uint8_t*>(out.data()), type, channel, length);
  return out;
}

TEST(FrameCodecTest, HeaderBytes) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint32_t channel;
    std::string payload;
    std::string want;
  };
  const Case cases[] = {
      {"gap on channel 7", FrameGap, 7, "", bytes({0x0d, 0, 0, 0, 7, 0, 0, 0, 0})},
      {"three output bytes on channel 1", FrameOutput, 1, "abc",
       bytes({0x04, 0, 0, 0, 1, 0, 0, 0, 3}) + "abc"},
      {"channel 258", FrameExitAck, 258, "", bytes({0x08, 0, 0, 1, 2, 0, 0, 0, 0})},
      {"caught up", FrameCaughtUp, 0, "", bytes({0x0e, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"detached", FrameDetached, 0, "", bytes({0x0c, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"highest channel", FrameKill, 0xFFFFFFFF, "", bytes({6, 255, 255, 255, 255, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    appendFrame(out, Frame{c.type, c.channel, c.payload});
    EXPECT_EQ(out, c.want);
  }
  EXPECT_EQ(header(FrameOutput, 1, 262144), bytes({4, 0, 0, 0, 1, 0, 0x04, 0, 0}));
  EXPECT_EQ(header(FrameOutput, 1, 0x01020304), bytes({4, 0, 0, 0, 1, 1, 2, 3, 4}));
}

TEST(FrameCodecTest, AppendFrameExtendsABatch) {
  Bytes batch = "prefix";
  appendFrame(batch, FrameOutput, 3, std::string(262144, 'x'));
  appendFrame(batch, Frame{FrameGap, 3, {}});
  ASSERT_EQ(batch.size(), 6 + 9 + 262144 + 9);
  EXPECT_EQ(batch.substr(0, 6), "prefix");
  EXPECT_EQ(batch.substr(6, 9), header(FrameOutput, 3, 262144));
  EXPECT_EQ(batch.substr(6 + 9 + 262144), header(FrameGap, 3, 0));
}

// A stream of frames read back at every chunk size, directly and through a
// small buffered reader.
TEST(FrameCodecTest, ReadsBackToBackFramesAtEveryChunkSize) {
  const std::vector<Frame> frames = {
      {FrameHello, 0, R"({"secret":"c2s="})"},
      {FrameGap, 9, {}},  // zero length: the next frame starts right after its header
      {FrameInput, 258, std::string("\0\x01\xff", 3)},
      {FrameCaughtUp, 0, {}},
      {200, 0xFFFFFFFF, std::string(3000, 'z')},
  };
  Bytes stream;
  for (const Frame& f : frames)
    appendFrame(stream, f);

  for (std::size_t chunk : kChunkSizes) {
    for (std::size_t buffer : {std::size_t{0}, std::size_t{4}, std::size_t{65536}}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " buffer " + std::to_string(buffer));
      ChunkedReader source(stream, chunk);
      BufferedReader buffered(source, buffer == 0 ? 1 : buffer);
      ByteReader& reader = buffer == 0 ? static_cast<ByteReader&>(source) : buffered;
      for (const Frame& want : frames) {
        base::Result<Frame> got = ReadFrame(reader);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, want);
      }
      base::Result<Frame> end = ReadFrame(reader);
      ASSERT_FALSE(end.ok());
      EXPECT_TRUE(end.error().is(ErrorKind::endOfStream)) << end.error().text();
    }
  }
}

// Cut the stream at every position: frames wholly before the cut are returned,
// then end of stream at a frame boundary and unexpected end anywhere else.
TEST(FrameCodecTest, StreamEndingAtEveryPosition) {
  const std::vector<Frame> frames = {
      {FrameOutput, 1, "hello"}, {FrameDetached, 0, {}}, {FrameExit, 1, R"({"code":0})"}};
  Bytes stream;
  std::vector<std::size_t> boundaries = {0};
  for (const Frame& f : frames) {
    appendFrame(stream, f);
    boundaries.push_back(stream.size());
  }
  for (std::size_t chunk : kChunkSizes) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " cut " + std::to_string(cut));
      ChunkedReader reader(stream.substr(0, cut), chunk);
      std::size_t whole = 0;
      while (whole + 1 < boundaries.size() && boundaries[whole + 1] <= cut)
        ++whole;
      for (std::size_t i = 0; i < whole; ++i) {
        base::Result<Frame> got = ReadFrame(reader);
        ASSERT_TRUE(got.ok()) << got.error().text();
        EXPECT_EQ(*got, frames[i]);
      }
      base::Result<Frame> last = ReadFrame(reader);
      ASSERT_FALSE(last.ok());
      const bool atBoundary = boundaries[whole] == cut;
      EXPECT_TRUE(last.error().is(atBoundary ? ErrorKind::endOfStream : ErrorKind::unexpectedEnd))
          << last.error().text();
    }
  }
}

TEST(FrameCodecTest, PayloadLimit) {
  // Exactly the limit is read in full.
  {
    Bytes stream = header(FrameInput, 2, maxFramePayload);
    stream.append(maxFramePayload, 'p');
    appendFrame(stream, FrameKill, 2, {});
    ChunkedReader reader(stream, 1 << 20);
    base::Result<Frame> got = ReadFrame(reader);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->Payload.size(), maxFramePayload);
    EXPECT_EQ(got->Channel, 2u);
    base::Result<Frame> next = ReadFrame(reader);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->Type, FrameKill);
  }
  // One byte more, or the largest length, is refused with nothing of the payload read.
  for (std::uint32_t length : {maxFramePayload + 1, std::numeric_limits<std::uint32_t>::max()}) {
    SCOPED_TRACE(length);
    ChunkedReader reader(header(FrameInput, 2, length) + "payload", 1024);
    base::Result<Frame> got = ReadFrame(reader);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "holder frame too large");
    EXPECT_EQ(reader.consumed(), frameHeaderSize);
  }
}

TEST(FrameCodecTest, ReadErrorsPassThroughUnchanged) {
  Bytes stream;
  appendFrame(stream, FrameInput, 1, "abcdef");
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{9}, std::size_t{12}}) {
    SCOPED_TRACE(at);
    ChunkedReader reader(stream, 3);
    const base::Error failure("connection reset", ErrorKind::closed);
    reader.failAt(at, failure);
    base::Result<Frame> got = ReadFrame(reader);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "connection reset");
    EXPECT_TRUE(got.error().is(ErrorKind::closed));
  }
}

TEST(BufferedReaderTest, ServesSmallReadsFromOneFillAndPassesLargeOnes) {
  ChunkedReader source(std::string(100, 'a') + std::string(100, 'b'), 1024);
  BufferedReader reader(source, 64);
  char buf[200];
  base::Result<std::size_t> r = reader.read(buf, 9);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 9u);
  EXPECT_EQ(source.consumed(), 64u);
  r = reader.read(buf, 200);  // the rest of the buffer first
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 55u);
  r = reader.read(buf, 200);  // then straight from the source
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 136u);
  EXPECT_EQ(std::string(buf, 136), std::string(36, 'a') + std::string(100, 'b'));
  r = reader.read(buf, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

// ---------------------------------------------------------------------------
// Documents

constexpr std::uint64_t kBigOddTicks = 133713371337133713;  // above 2^53, odd

ChannelSpec fullSpec() {
  ChannelSpec spec;
  spec.Kind = "pipe";
  spec.Argv = std::vector<std::string>{"/bin/prog", "a b", ""};
  spec.Dir = "/work";
  spec.Env = std::vector<std::string>{"A=1"};
  spec.Stdin = "pipe";
  spec.StdoutPath = "/o";
  spec.StderrPath = "/e";
  spec.MaxOutputBytes = 1048576;
  spec.Cols = 120;
  spec.Rows = 40;
  spec.BeforeKill = Bytes("q\n");
  return spec;
}

TEST(DocumentEncodingTest, ExactBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  Launch launch;
  launch.Secret = Bytes("\xfb\xff", 2);
  launch.Socket = "/run/h.sock";
  launch.MaxOrphanSeconds = -5;
  Launch withChannel = launch;
  withChannel.Channel = ChannelSpec{};
  withChannel.Channel->Kind = "pty";

  Welcome welcome;
  welcome.Protocol = 1;
  welcome.HolderVersion = "v0.3.7";
  welcome.HolderPid = 4242;
  welcome.HolderPidStart = kBigOddTicks;
  welcome.Connection = 2;
  welcome.NextChannel = 4294967295u;
  Welcome withChannels = welcome;
  withChannels.Channels = {{1, 77, kBigOddTicks, true, 80, 24, true, ""},
                           {3, 0, 0, false, 0, 0, false, "spawn payload: bad"}};

  const Case cases[] = {
      {"spec with every field", MarshalJSON(fullSpec()),
       R"({"kind":"pipe","argv":["/bin/prog","a b",""],"dir":"/work","env":["A=1"],)"
       R"("stdoutPath":"/o","stderrPath":"/e","maxOutputBytes":1048576,"cols":120,"rows":40,)"
       R"("beforeKill":"cQo=","stdin":"pipe"})"},
      {"empty spec: absent lists and bytes null, stdin null and last", MarshalJSON(ChannelSpec{}),
       R"({"kind":"","argv":null,"dir":"","env":null,"stdoutPath":"","stderrPath":"",)"
       R"("maxOutputBytes":0,"cols":0,"rows":0,"beforeKill":null,"stdin":null})"},
      {"launch without channel", MarshalJSON(launch),
       R"({"secret":"+/8=","socket":"/run/h.sock","endedMarker":"","maxOrphanSeconds":-5})"},
      {"launch with channel", MarshalJSON(withChannel),
       R"({"secret":"+/8=","socket":"/run/h.sock","endedMarker":"","maxOrphanSeconds":-5,)"
       R"("channel":{"kind":"pty","argv":null,"dir":"","env":null,"stdoutPath":"",)"
       R"("stderrPath":"","maxOutputBytes":0,"cols":0,"rows":0,"beforeKill":null,"stdin":null}})"},
      {"hello", MarshalJSON(Hello{Bytes("secret")}), R"({"secret":"c2VjcmV0"})"},
      {"hello without secret", MarshalJSON(Hello{}), R"({"secret":null})"},
      {"hello with empty secret", MarshalJSON(Hello{Bytes()}), R"({"secret":""})"},
      {"welcome without channels", MarshalJSON(welcome),
       R"({"protocol":1,"holderVersion":"v0.3.7","holderPid":4242,)"
       R"("holderPidStart":133713371337133713,"connection":2,"nextChannel":4294967295,)"
       R"("channels":[]})"},
      {"welcome with channels", MarshalJSON(withChannels),
       R"({"protocol":1,"holderVersion":"v0.3.7","holderPid":4242,)"
       R"("holderPidStart":133713371337133713,"connection":2,"nextChannel":4294967295,)"
       R"("channels":[{"id":1,"pid":77,"pidStart":133713371337133713,"conpty":true,"cols":80,)"
       R"("rows":24,"gap":true,"error":""},{"id":3,"pid":0,"pidStart":0,"conpty":false,)"
       R"("cols":0,"rows":0,"gap":false,"error":"spawn payload: bad"}]})"},
      {"spawned", MarshalJSON(Spawned{12, kBigOddTicks, ""}),
       R"({"pid":12,"pidStart":133713371337133713})"},
      {"spawned without creation time", MarshalJSON(Spawned{12, 0, ""}), R"({"pid":12})"},
      {"spawn refused", MarshalJSON(Spawned{0, 0, "not a shell holder"}),
       R"({"error":"not a shell holder"})"},
      {"spawned all zero", MarshalJSON(Spawned{}), "{}"},
      {"exit of a failed start", MarshalJSON(Exit{-1, 0, "", false}),
       R"({"code":-1,"durationMs":0,"killed":"","descendants":false})"},
      {"exit killed", MarshalJSON(Exit{4294967295, 1500, "output-limit", true}),
       R"({"code":4294967295,"durationMs":1500,"killed":"output-limit","descendants":true})"},
      {"resize", MarshalJSON(Resize{80, 24}), R"({"cols":80,"rows":24})"},
      {"kill with grace", MarshalJSON(Kill{2000}), R"({"graceMs":2000})"},
      {"extreme integers",
       MarshalJSON(Resize{std::numeric_limits<std::int64_t>::min(),
                          std::numeric_limits<std::int64_t>::max()}),
       R"({"cols":-9223372036854775808,"rows":9223372036854775807})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DocumentEncodingTest, TextsAndBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case texts[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},  // invalid UTF-8 replaced
  };
  for (const Case& c : texts) {
    SCOPED_TRACE(c.in);
    std::string want =
        R"({"code":0,"durationMs":0,"killed":)" + c.want + R"(,"descendants":false})";
    const std::string got = MarshalJSON(Exit{0, 0, c.in, false});
    EXPECT_EQ(got, want);
    Exit back;
    EXPECT_FALSE(DecodeExit(got, back)) << "encoding must always decode";
  }
  const Case base64[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"\xfb\xef\xbe", R"("++++")"},
      {"\xff\xff\xff", R"("////")"},
      {std::string(1, '\0'), R"("AA==")"},
  };
  for (const Case& c : base64) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(MarshalJSON(Hello{c.in}), R"({"secret":)" + c.want + "}");
    Hello back;
    ASSERT_FALSE(DecodeHello(MarshalJSON(Hello{c.in}), back));
    EXPECT_EQ(back.Secret, c.in);
  }
}

TEST(DocumentEncodingTest, JsonFrameCarriesTheDocument) {
  const Frame f = jsonFrame(FrameExit, 5, Exit{3, 10, "kill", false});
  EXPECT_EQ(f.Type, FrameExit);
  EXPECT_EQ(f.Channel, 5u);
  EXPECT_EQ(f.Payload, R"({"code":3,"durationMs":10,"killed":"kill","descendants":false})");
}

struct Unencodable {};
std::string MarshalJSON(const Unencodable&) {
  throw std::runtime_error("no encoding");
}

TEST(DocumentEncodingDeathTest, EncodeFailureStopsTheProgram) {
  EXPECT_DEATH(jsonFrame(FrameSpawned, 1, Unencodable{}), "holder: encode frame 10: no encoding");
}

TEST(DocumentDecodingTest, RoundTrips) {
  Launch launch{Bytes("s\0k", 3), "/s", "/m", 60, fullSpec()};
  Launch gotLaunch;
  EXPECT_FALSE(DecodeLaunch(MarshalJSON(launch), gotLaunch));
  EXPECT_EQ(gotLaunch, launch);

  ChannelSpec spec;
  EXPECT_FALSE(DecodeChannelSpec(MarshalJSON(ChannelSpec{}), spec));
  EXPECT_EQ(spec, ChannelSpec{});

  Welcome welcome{1, "v1", 9, kBigOddTicks, 3, 7, {{2, 5, kBigOddTicks, true, 1, 2, true, "e"}}};
  Welcome gotWelcome;
  EXPECT_FALSE(DecodeWelcome(MarshalJSON(welcome), gotWelcome));
  EXPECT_EQ(gotWelcome, welcome);

  for (const Spawned& s : {Spawned{1, 2, ""}, Spawned{0, 0, "e"}, Spawned{}}) {
    Spawned got;
    EXPECT_FALSE(DecodeSpawned(MarshalJSON(s), got));
    EXPECT_EQ(got, s);
  }
  Exit exit{-1, 0, "kill", true};
  Exit gotExit;
  EXPECT_FALSE(DecodeExit(MarshalJSON(exit), gotExit));
  EXPECT_EQ(gotExit, exit);
}

TEST(DocumentDecodingTest, AcceptedForms) {
  struct Case {
    const char* name;
    std::string json;
    Resize want;
  };
  const Case cases[] = {
      {"plain", R"({"cols":80,"rows":24})", {80, 24}},
      {"whitespace around and inside", " \t\r\n{ \"cols\" : 80 ,\n\"rows\":24 }\n ", {80, 24}},
      {"top-level null", "null", {}},
      {"null leaves a field zero", R"({"cols":null,"rows":3})", {0, 3}},
      {"keys ignoring case", R"({"COLS":80,"Rows":24})", {80, 24}},
      {"unknown keys ignored, containers too",
       R"({"x":{"cols":1,"y":[1,{"rows":2}]},"cols":5,"colz":[],"rows":6})",
       {5, 6}},
      {"repeated key: the last wins", R"({"cols":1,"Cols":2,"cols":3,"rows":4})", {3, 4}},
      {"null does not undo an earlier value", R"({"cols":1,"cols":null})", {1, 0}},
      {"empty object", "{}", {}},
      {"extremes",
       R"({"cols":-9223372036854775808,"rows":9223372036854775807})",
       {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}},
      {"minus zero", R"({"cols":-0,"rows":0})", {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resize got{99, 99};
    base::Error err = DecodeResize(c.json, got);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got, c.want);
  }

  Kill kill{7};
  EXPECT_FALSE(DecodeKill(R"({"graceMs":1500})", kill));
  EXPECT_EQ(kill.GraceMs, 1500);
  EXPECT_TRUE(DecodeKill(R"({"graceMs":"soon"})", kill));

  Hello hello;
  EXPECT_FALSE(DecodeHello(R"({"Secret":"QQ==","extra":true})", hello));
  EXPECT_EQ(hello.Secret, Bytes("A"));
  EXPECT_FALSE(DecodeHello("null", hello));
  EXPECT_EQ(hello.Secret, std::nullopt);
  EXPECT_FALSE(
      DecodeHello("{\"\xc5\xbf"
                  "ecret\":\"QQ==\"}",
                  hello));  // U+017F folds to s
  EXPECT_EQ(hello.Secret, Bytes("A"));

  ChannelSpec spec;
  EXPECT_FALSE(
      DecodeChannelSpec("{\"\xe2\x84\xaa"
                        "ind\":\"pty\",\"stdin\":null,\"argv\":null}",
                        spec));  // U+212A folds to k
  EXPECT_EQ(spec.Kind, "pty");
  EXPECT_EQ(spec.Stdin, "");
  EXPECT_EQ(spec.Argv, std::nullopt);
  EXPECT_FALSE(DecodeChannelSpec(R"({"argv":[],"env":["A=1",null]})", spec));
  EXPECT_EQ(spec.Argv, std::vector<std::string>{});
  EXPECT_EQ(spec.Env, (std::vector<std::string>{"A=1", ""}));

  Launch launch;
  EXPECT_FALSE(DecodeLaunch(R"({"secret":"QQ==","socket":"/s","channel":null})", launch));
  EXPECT_EQ(launch.Channel, std::nullopt);
  EXPECT_FALSE(DecodeLaunch(R"({"channel":{"kind":"pty"},"CHANNEL":{"cols":5}})", launch));
  ASSERT_TRUE(launch.Channel.has_value());
  EXPECT_EQ(launch.Channel->Kind, "pty");
  EXPECT_EQ(launch.Channel->Cols, 5);
}

TEST(DocumentDecodingTest, SixtyFourBitValuesDigitForDigit) {
  struct Case {
    std::string digits;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"9007199254740993", 9007199254740993u},  // 2^53 + 1, not a double
      {"133713371337133713", kBigOddTicks},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    Welcome w;
    ASSERT_FALSE(DecodeWelcome(
        R"({"holderPidStart":)" + c.digits + R"(,"channels":[{"pidStart":)" + c.digits + "}]}", w));
    EXPECT_EQ(w.HolderPidStart, c.want);
    ASSERT_EQ(w.Channels.size(), 1u);
    EXPECT_EQ(w.Channels[0].PidStart, c.want);
    EXPECT_NE(MarshalJSON(w).find(c.digits), std::string::npos);
  }
}

// A value of the wrong kind: the document is invalid, the error names the
// field, and the other keys are still decoded.
TEST(DocumentDecodingTest, WrongKindsMakeTheDocumentInvalid) {
  struct Case {
    const char* name;
    std::string value;
    const char* key;  // a Launch key, or a channel key when prefixed "channel."
  };
  const Case cases[] = {
      {"string for a number", R"("80")", "maxOrphanSeconds"},
      {"fraction", "80.5", "maxOrphanSeconds"},
      {"exponent", "8e1", "maxOrphanSeconds"},
      {"whole number with fraction", "80.0", "channel.cols"},
      {"above i64", "9223372036854775808", "maxOrphanSeconds"},
      {"below i64", "-9223372036854775809", "channel.rows"},
      {"above u64", "18446744073709551616", "channel.maxOutputBytes"},
      {"boolean for a number", "true", "channel.cols"},
      {"number for a text", "1", "socket"},
      {"object for a text", R"({"a":1})", "endedMarker"},
      {"array for a text", "[]", "channel.kind"},
      {"invalid base64 character", R"("QQ=!")", "secret"},
      {"base64 without padding", R"("QQ")", "secret"},
      {"base64 padding inside", R"("Q=Q=")", "secret"},
      {"base64 with a line break", R"("QUJD\nREVG")", "secret"},
      {"base64 url alphabet", R"("-_8=")", "channel.beforeKill"},
      {"number for bytes", "12", "channel.beforeKill"},
      {"string for a list", R"("/bin/sh")", "channel.argv"},
      {"object for a list", "{}", "channel.env"},
      {"number in a list", R"(["/bin/sh",1])", "channel.argv"},
      {"array in a list", R"(["/bin/sh",["x"]])", "channel.argv"},
      {"object in a list", R"([{}])", "channel.env"},
      {"string for the channel", R"("pty")", "channel"},
      {"array for the channel", "[]", "channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = c.key;
    std::string json;
    if (key.starts_with("channel.")) {
      json = R"({"socket":"/s","channel":{"kind":"pty",")" + key.substr(8) + R"(":)" + c.value +
             R"(,"dir":"/d"},"endedMarker":"/m"})";
    } else {
      json = R"({"socket":"/s",")" + key + R"(":)" + c.value + R"(,"endedMarker":"/m"})";
      if (key == "socket" || key == "endedMarker") {
        json = R"({"channel":{"dir":"/d"},")" + key + R"(":)" + c.value + "}";
      }
    }
    Launch got;
    base::Error err = DecodeLaunch(json, got);
    ASSERT_TRUE(err) << json;
    EXPECT_NE(err.text().find("field " + key + ":"), std::string::npos) << err.text();
    if (key != "socket" && key != "endedMarker") {
      EXPECT_EQ(got.Socket, "/s");
      EXPECT_EQ(got.EndedMarker, "/m");
    }
    if (key.starts_with("channel.") || key == "socket" || key == "endedMarker") {
      ASSERT_TRUE(got.Channel.has_value());
      EXPECT_EQ(got.Channel->Dir, "/d");
    }
  }
}

TEST(DocumentDecodingTest, IntegerRangesPerField) {
  struct Case {
    const char* json;
    bool valid;
  };
  const Case cases[] = {
      {R"({"nextChannel":4294967295})", true},
      {R"({"nextChannel":4294967296})", false},
      {R"({"nextChannel":-1})", false},
      {R"({"holderPidStart":-1})", false},
      {R"({"holderPidStart":18446744073709551615})", true},
      {R"({"channels":[{"id":4294967296}]})", false},
      {R"({"channels":[{"conpty":1}]})", false},
      {R"({"channels":[null,{"id":2}]})", true},
      {R"({"channels":[1]})", false},
      {R"({"channels":null})", true},
      {R"({"channels":{}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Welcome w;
    EXPECT_EQ(!DecodeWelcome(c.json, w), c.valid);
  }
}

TEST(DocumentDecodingTest, MalformedDocumentsAreRejectedWhole) {
  const char* cases[] = {
      "",
      "   ",
      "{",
      R"({"cols":80,"rows":})",
      R"({"cols":80,})",
      R"({"cols":80} {})",
      R"({"cols":80}x)",
      R"({"cols":80,"rows":24)",
      "nul",
      "{'cols':80}",
      R"({"cols":NaN})",
      R"({"cols":1e400})",
      R"({"cols":080})",
      "{\"cols\":80,\"k\":\"\xff\"}",
      R"({"cols":80,"k":"\ud800"})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    Resize got{1, 1};
    EXPECT_TRUE(DecodeResize(json, got));
    EXPECT_EQ(got, Resize{}) << "nothing of a malformed document is used";
  }
  for (const char* json : {"[]", "80", R"("x")", "true"}) {
    SCOPED_TRACE(json);
    Resize got;
    base::Error err = DecodeResize(json, got);
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("expected an object or null"), std::string::npos) << err.text();
  }
  Hello hello;
  EXPECT_TRUE(DecodeHello("", hello)) << "an empty hello is invalid";
}

// Only whitespace may surround the value: left to itself, the parser skips a
// byte order mark and takes a NUL byte for the end of the input.
TEST(DocumentDecodingTest, OnlyWhitespaceSurroundsTheValue) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string before;
    std::string after;
    bool valid;
  };
  const Case cases[] = {
      {"nothing", "", "", true},
      {"whitespace", " \t\r\n", "\r\n\t ", true},
      {"byte order mark", bom, "", false},
      {"byte order mark after whitespace", " " + bom, "", false},
      {"byte order mark after the value", "", bom, false},
      {"NUL after", "", nul, false},
      {"NUL then garbage", "", nul + "garbage{", false},
      {"whitespace then NUL", "", "\n" + nul, false},
      {"NUL before", nul, "", false},
      {"form feed", "\f", "", false},
      {"vertical tab", "", "\v", false},
      {"no-break space", "\xC2\xA0", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hello hello;
    EXPECT_EQ(!DecodeHello(c.before + R"({"secret":"QQ=="})" + c.after, hello), c.valid);
    EXPECT_EQ(hello.Secret.has_value(), c.valid) << "nothing of a refused document is used";
    Launch launch;
    EXPECT_EQ(!DecodeLaunch(c.before + R"({"secret":"QQ==","socket":"/s"})" + c.after, launch),
              c.valid);
    EXPECT_EQ(launch.Socket, c.valid ? "/s" : "");
    ChannelSpec spec;
    EXPECT_EQ(!DecodeChannelSpec(c.before + R"({"kind":"pipe"})" + c.after, spec), c.valid);
    EXPECT_EQ(spec.Kind, c.valid ? "pipe" : "");
  }
  // Inside a text a NUL is a character like any other, written as an escape.
  ChannelSpec spec;
  ASSERT_FALSE(DecodeChannelSpec(R"({"argv":["a\u0000b"]})", spec));
  EXPECT_EQ(spec.Argv, std::vector<std::string>{std::string("a\0b", 3)});
  EXPECT_TRUE(DecodeChannelSpec(std::string("{\"argv\":[\"a\0b\"]}", 13), spec));
}

// The launch document carries the secret: no error may echo the input.
TEST(DocumentDecodingTest, ErrorsNeverQuoteTheInput) {
  const std::string secret = "c2VjcmV0c2VjcmV0";
  const std::string cases[] = {
      R"({"secret":")" + secret,
      R"({"secret":")" + secret + R"(")",
      R"({"secret":")" + secret + R"("})" + secret,
      R"({"secret":")" + secret + "\n\"}",
      R"({"secret":")" + secret + R"(\q"})",
      R"({"secret":")" + secret + "\xff\"}",
      R"({"secret":")" + secret + R"(\ud800"})",
      R"({"secret":)" + secret + "}",
      R"({"secret":"x","socket":)" + secret + "}",
      R"({"secret":"x","maxOrphanSeconds":9)" + std::string(400, '9') + "e99999}",
      R"({"secret":")" + secret + R"(","maxOrphanSeconds":")" + secret + R"("})",
      R"({"secret":")" + secret + R"(!"})",
      R"({"channel":{"beforeKill":")" + secret + R"(="}})",
      R"({"channel":")" + secret + R"("})",
      R"({"channel":{"argv":[")" + secret + R"(",)" + secret + "]}}",
      R"({"secret":"x","socket":"/s"})" + secret,
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json.substr(0, 80));
    Launch got;
    base::Error err = DecodeLaunch(json, got);
    ASSERT_TRUE(err);
    const std::string text = err.text();
    EXPECT_FALSE(text.empty());
    for (std::size_t i = 0; i + 6 <= secret.size(); ++i) {
      ASSERT_EQ(text.find(secret.substr(i, 6)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velmar::holder
