#include "internal/testing/test_client.h"

#include <gtest/gtest.h>

#include "internal/testing/gtest_support.h"
#include "internal/testing/support.h"

namespace velmar::testing {
namespace {

using namespace std::chrono_literals;

// A deadline that passes inside a frame must not lose the frame's start:
// tests read with short deadlines while output flows.
TEST(TestClient, AFrameCutByTheDeadlineIsReadWholeNextTime) {
  VELMAR_REQUIRE_UNIX_SOCKETS();
  TempDir dir;
  auto listener = platform::Listener::listen(dir.file("s"));
  ASSERT_TRUE(listener.ok()) << listener.error().text();
  auto client = TestClient::connect(dir.file("s"));
  ASSERT_TRUE(client.ok()) << client.error().text();
  auto server = listener.value()->accept();
  ASSERT_TRUE(server.ok()) << server.error().text();

  const std::string first = frameBytes(holder::FrameOutput, 3, "first payload");
  const std::string second = frameBytes(holder::FrameExit, 4, "{}");
  for (const std::size_t cut : {std::size_t{4}, first.size() - 3}) {
    SCOPED_TRACE(cut);
    ASSERT_FALSE(server.value()->writeAll(first.substr(0, cut)));
    auto early = client.value()->readFrame(30ms);
    ASSERT_FALSE(early.ok());
    EXPECT_TRUE(early.error().is(base::ErrorKind::timeout)) << early.error().text();

    ASSERT_FALSE(server.value()->writeAll(first.substr(cut) + second));
    auto frame = client.value()->readFrame(scaled(5s));
    ASSERT_TRUE(frame.ok()) << frame.error().text();
    EXPECT_EQ(*frame, (Frame{holder::FrameOutput, 3, "first payload"}));
    auto next = client.value()->readFrame(scaled(5s));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(*next, (Frame{holder::FrameExit, 4, "{}"}));
  }
}

}  // namespace
}  // namespace velmar::testing
