/*
 * Runs the stream and listener code against real sockets, with both ends in one process and each
 * test in its own temporary directory. Most tests start from a connected pair, then write, close
 * or drop one end and check what the other end or a blocked thread sees. Blocking is shown with
 * futures: a call must still be waiting after a short pause, then finish within a generous limit
 * once close() is called.
 */
#include "internal/platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/testing/gtest_support.h"

namespace velmar::platform {
namespace {

using namespace std::chrono_literals;
using testing::scaled;
using Clock = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Stream> client;
  std::shared_ptr<Stream> server;
};

// Runs on one thread: connect() finishes once the listener has queued the connection, so accept()
// can follow it. A failed step is recorded and leaves its pointers null, which is why callers
// assert both ends before using them.
Pair connectedPair(const std::string& path) {
  Pair p;
  auto ln = Listener::listen(path);
  EXPECT_TRUE(ln.ok()) << ln.error().text();
  if (!ln) return p;
  p.listener = std::move(ln.value());
  auto client = Stream::connect(path);
  EXPECT_TRUE(client.ok()) << client.error().text();
  auto server = p.listener->accept();
  EXPECT_TRUE(server.ok()) << server.error().text();
  if (client) p.client = client.value();
  if (server) p.server = server.value();
  return p;
}

TEST(Socket, CarriesBytesBothWaysAndEndsAtClose) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  Pair p = connectedPair(dir.file("s"));
  ASSERT_TRUE(p.client && p.server);
  ASSERT_FALSE(p.client->writeAll("ping"));
  char buf[16];
  auto got = p.server->read(buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buf, *got), "ping");

  // A large write is continued until every byte is out.
  std::string big(4 << 20, 'x');
  // The writer needs its own thread. Its 4 MiB (4194304 bytes) are meant to outgrow the socket
  // buffers, so a write on this thread could wait forever for the reads below, which take at most
  // 65536 bytes each.
  auto writer = std::async(std::launch::async, [&] { return p.server->writeAll(big); });
  std::size_t total = 0;
  std::vector<char> chunk(65536);
  while (total < big.size()) {
    auto n = p.client->read(chunk.data(), chunk.size());
    ASSERT_TRUE(n.ok() && *n > 0);
    total += *n;
  }
  // An error object converts to false when there was no error. Taking the result also waits for
  // the writer, so the close below cannot cut it short.
  EXPECT_FALSE(writer.get());

  p.server->close();
  // The peer's close arrives as a successful read of 0 bytes; only a stream closed on its own side
  // reports a closed error.
  auto end = p.client->read(buf, sizeof buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(Socket, ReadDeadlineIsAbsolute) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  Pair p = connectedPair(dir.file("s"));
  ASSERT_TRUE(p.client && p.server);
  // The peer dribbles one byte at a time for far longer than the deadline;
  // were the deadline extended by each byte, the read loop would only see
  // the end of the stream.
  std::atomic<bool> stop{false};
  std::thread dribbler([&] {
    // The time limit lets a broken deadline fail the test rather than hang it: the client closes,
    // the reader sees the end of the stream, and err stays empty. With 20 ms between bytes and a
    // 300 ms deadline, about 15 bytes arrive first.
    const auto until = Clock::now() + scaled(10s);
    while (!stop && Clock::now() < until) {
      if (p.client->writeAll("x")) break;
      std::this_thread::sleep_for(20ms);
    }
    p.client->close();
  });
  p.server->setReadDeadline(Clock::now() + 300ms);
  base::Error err;
  std::size_t bytes = 0;
  for (;;) {
    char c;
    auto got = p.server->read(&c, 1);
    if (!got) {
      err = got.error();
      break;
    }
    if (*got == 0) break;
    bytes += *got;
  }
  // Must come before join(), which would otherwise wait out the dribbler's full time limit.
  stop = true;
  dribbler.join();
  EXPECT_TRUE(err.is(base::ErrorKind::timeout)) << err.text();
  EXPECT_GT(bytes, 0u);

  // Without a deadline, reads wait again.
  p.server->clearReadDeadline();
}

TEST(Socket, CloseFromAnotherTaskEndsBlockedReadAndWrite) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  Pair p = connectedPair(dir.file("s"));
  ASSERT_TRUE(p.client && p.server);

  auto reader = std::async(std::launch::async, [&] {
    char buf[8];
    return p.server->read(buf, sizeof buf).error();
  });
  // The client never reads, so this write blocks once the buffers are full.
  auto writer = std::async(std::launch::async,
                           [&] { return p.server->writeAll(std::string(64 << 20, 'y')); });
  // Shows that the read was really waiting, so its end can be put down to close().
  ASSERT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  p.server->close();
  ASSERT_EQ(reader.wait_for(scaled(10s)), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(scaled(10s)), std::future_status::ready);
  // After a shutdown, recv can look like an ordinary end of stream; read() checks the closed flag
  // again to report this instead.
  EXPECT_TRUE(reader.get().is(base::ErrorKind::closed));
  EXPECT_TRUE(writer.get());
}

TEST(Socket, WriteToDepartedPeerFails) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  Pair p = connectedPair(dir.file("s"));
  ASSERT_TRUE(p.client && p.server);
  p.client.reset();  // the descriptor is released: the peer is gone
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  base::Error err;
  // Early writes may still be buffered before the loss is noticed, notably over loopback TCP, so
  // up to 100 are tried and the first error ends the loop.
  for (int i = 0; i < 100 && !err; ++i)
    err = p.server->writeAll(std::string(65536, 'z'));
  EXPECT_TRUE(err);
}

TEST(Listener, CloseEndsAcceptAndRemovesTheSocketFile) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  const std::string path = dir.file("s");
  auto ln = Listener::listen(path);
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  ASSERT_TRUE(std::filesystem::exists(path));
  auto accepted = std::async(std::launch::async, [&] { return (*ln)->accept().error(); });
  ASSERT_EQ(accepted.wait_for(100ms), std::future_status::timeout);
  (*ln)->close();
  ASSERT_EQ(accepted.wait_for(scaled(10s)), std::future_status::ready);
  EXPECT_TRUE(accepted.get().is(base::ErrorKind::closed));
  // No waiting is needed, because close() removes the file before it returns.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(Stream::connect(path).ok());
}

TEST(Listener, LeavesAFileThatReplacedItsSocket) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  const std::string path = dir.file("s");
  auto ln = Listener::listen(path);
  ASSERT_TRUE(ln.ok());
  std::filesystem::remove(path);
  testing::writeFile(path, "someone else's");
  (*ln)->close();
  // close() compares the file's identity with the one recorded by listen(), so the replacement
  // must survive at the same path.
  EXPECT_EQ(testing::readFile(path), "someone else's");
}

TEST(Listener, RefusesPathsItCannotUse) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  testing::TempDir dir;
  // Stays alive to the end of the test, since its destructor would remove the socket file that the
  // first case and the final connect rely on.
  auto first = Listener::listen(dir.file("s"));
  ASSERT_TRUE(first.ok());
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c :
       {Case{"in use", dir.file("s")}, Case{"too long", dir.file(std::string(200, 'n'))},
        Case{"no such directory", dir.file("missing/s")}}) {
    auto ln = Listener::listen(c.path);
    EXPECT_FALSE(ln.ok()) << c.name;
    if (!ln) {
      EXPECT_NE(ln.error().text().find("listen unix"), std::string::npos) << ln.error().text();
    }
  }
  // A refused listen leaves the socket that was there working.
  EXPECT_TRUE(Stream::connect(dir.file("s")).ok());
}

}  // namespace
}  // namespace velmar::platform
