// The Windows socket layer's own parts: the accept loop with failures that
// Wine cannot produce, and the test transport's port file.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "internal/platform/socket.h"
#include "internal/platform/socket_loopback_windows.h"
#include "internal/platform/socket_transport_windows.h"
#include "internal/testing/gtest_support.h"

namespace velmar::platform {
namespace {

// Failures the fake accept call reports before it accepts for real.
std::vector<int> pendingFailures;

SOCKET failingAccept(SOCKET listener) {
  if (!pendingFailures.empty()) {
    WSASetLastError(pendingFailures.front());
    pendingFailures.erase(pendingFailures.begin());
    return INVALID_SOCKET;
  }
  return WSAAccept(listener, nullptr, nullptr, nullptr, 0);
}

// A listening socket made by hand, for the accept loop alone.
struct RawListener {
  SOCKET s = INVALID_SOCKET;
  ~RawListener() {
    if (s != INVALID_SOCKET) closesocket(s);
  }
};

TEST(AcceptLoop, RetriesAResetConnectionAndStopsOnOtherFailures) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  // A real listener to accept from, with a client waiting in its queue.
  RawListener raw;
  raw.s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(raw.s, INVALID_SOCKET);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(raw.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int len = sizeof addr;
  ASSERT_EQ(getsockname(raw.s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(listen(raw.s, 4), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  std::atomic<bool> closed{false};
  // A connection reset before it was taken concerns that client alone.
  pendingFailures = {WSAECONNRESET, WSAECONNRESET};
  auto accepted = sockets::acceptConnection(raw.s, closed, failingAccept);
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_TRUE(pendingFailures.empty());
  closesocket(*accepted);
  closesocket(client);

  // Any other failure ends the loop with its code; after close, as closed.
  pendingFailures = {WSAEINVAL};
  auto failed = sockets::acceptConnection(raw.s, closed, failingAccept);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().osCode(), WSAEINVAL);
  EXPECT_EQ(failed.error().text().rfind("accept: ", 0), 0u) << failed.error().text();
  closed = true;
  pendingFailures = {WSAENOTSOCK};
  auto ended = sockets::acceptConnection(raw.s, closed, failingAccept);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(ended.error().is(base::ErrorKind::closed));
  pendingFailures.clear();
}

TEST(LoopbackTransport, AFileWithoutACompletePortIsRefused) {
  if (!sockets::unixSocketsMissing()) GTEST_SKIP() << "AF_UNIX works here: no stand-in in use";
  testing::TempDir dir;
  for (const char* content : {"", "12", "x\n", "99999\n", "0\n"}) {
    const std::string path = dir.file("s");
    testing::writeFile(path, content);
    auto c = Stream::connect(path);
    ASSERT_FALSE(c.ok()) << content;
    EXPECT_EQ(c.error().osCode(), WSAECONNREFUSED) << c.error().text();
  }
  // A listener's file names its port and nothing else.
  auto ln = Listener::listen(dir.file("l"));
  ASSERT_TRUE(ln.ok()) << ln.error().text();
  const std::string port = testing::readFile(dir.file("l"));
  ASSERT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), port.size() - 1) << port;
  EXPECT_EQ(port.back(), '\n');
  EXPECT_TRUE(Stream::connect(dir.file("l")).ok());
}

}  // namespace
}  // namespace velmar::platform
