/*
 * Exercises the dialer with real UDP sockets on loopback. The first test sends datagrams both ways
 * between two listeners, then from a connected dial to the same server. The second sets the
 * process-wide interface name to one that does not exist and checks which remotes make a listen
 * fail because of it.
 */
#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"

namespace zelk::dialer {
namespace {

using boost::asio::ip::make_address;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(ListenPacketTest, LoopbackRoundTripAndAConnectedDial) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await ListenPacket(Context(), "udp", "127.0.0.1:0", {});
    CO_ASSERT_TRUE(server);
    // Port 0 lets the system choose a free port, so the real one has to be read back before a
    // client can send to it.
    const netio::Addr at = (*server)->LocalAddr();
    auto client = co_await ListenPacket(Context(), "udp", "", {at.ip, at.port});
    CO_ASSERT_TRUE(client);
    CO_ASSERT_TRUE(co_await (*client)->WriteTo(Bytes("ping"), at));
    std::array<std::byte, 64> buf{};
    auto got = co_await (*server)->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Text(std::span(buf).first(got->n)), "ping");
    CO_ASSERT_TRUE(co_await (*server)->WriteTo(Bytes("pong"), got->from));
    auto back = co_await (*client)->ReadFrom(buf);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(Text(std::span(buf).first(back->n)), "pong");

    // "udp" through DialContext: a connected datagram socket seen as a stream.
    auto conn = co_await DialContext(Context(), "udp", at.String());
    CO_ASSERT_TRUE(conn);
    CO_ASSERT_TRUE(co_await (*conn)->Write(Bytes("hello")));
    got = co_await (*server)->ReadFrom(buf);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(Text(std::span(buf).first(got->n)), "hello");
    // The source port ties the datagram to the new connection and not to the earlier client.
    EXPECT_EQ(got->from.port, (*conn)->LocalAddr().port);
    (void)(*conn)->Close();
    (void)(*client)->Close();
    (void)(*server)->Close();
  });
}

TEST(ListenPacketTest, LoopbackRemoteIsNotBoundToTheGlobalInterface) {
  GlobalInterfaceName.Store("nonexistent0");
  auto listen = [](std::string remote) {
    // Only the outcome leaves the task: a socket must not outlive its io_context.
    return zelk::testing::RunTask([&]() -> netio::Task<Result<void>> {
      auto pc = co_await ListenPacket(Context(), "udp", ":0", {make_address(remote), 53});
      if (!pc) co_return Fail(pc.error());
      (void)(*pc)->Close();
      co_return Result<void>{};
    });
  };
  auto loop = listen("127.0.0.1");
  // Boost's is_loopback is false for a mapped IPv4 address, so this case passes only if the
  // address is unmapped before the check.
  auto mapped = listen("::ffff:127.0.0.1");
  auto out = listen("192.0.2.1");
  // Cleared before the assertions: a failing ASSERT returns at once and would leave the name set
  // for later tests in this process.
  GlobalInterfaceName.Store("");
  EXPECT_TRUE(loop);
  EXPECT_TRUE(mapped);
  ASSERT_FALSE(out);
  // The text must name the socket option, so a listen that fails for some other reason does not
  // pass.
  EXPECT_NE(out.error().Message().find("SO_BINDTODEVICE"), std::string::npos) << out.error().Message();
}

}  // namespace
}  // namespace zelk::dialer
