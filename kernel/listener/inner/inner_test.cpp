/*
 * Tests both kinds of inner connection against a fake tunnel that records what it receives and,
 * unless told otherwise, echoes it. Each test opens a connection, drives it with a coroutine run
 * on the loop, and then looks at the recorded metadata or packets. The Wait calls come before the
 * records are indexed, because the tunnel may take a connection or packet after the writer has
 * moved on. The last test turns the echo off and answers by hand, to fill the reply queue.
 */
#include "kernel/listener/inner/inner.h"

#include <gtest/gtest.h>

#include "kernel/listener/testing/fake_tunnel.h"

namespace zelk::inner {
namespace {

using listener::testing::FakeTunnel;
using listener::testing::Loop;
using namespace std::chrono_literals;

// Gives a view without copying, so the characters must live until the write has finished; the
// string literals used here do.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(InnerTest, TcpReachesTheTunnelAsInner) {
  Loop loop;
  // The address is well formed, so the error can only come from the missing tunnel.
  EXPECT_EQ(HandleTcp(loop.Executor(), nullptr, "a:1", "").error().Message(), "tunnel uninitialized");
  auto tunnel = std::make_shared<FakeTunnel>(loop.Executor());
  EXPECT_FALSE(HandleTcp(loop.Executor(), tunnel, "no-port", ""));
  auto conn = HandleTcp(loop.Executor(), tunnel, "example.com:443", "PROXY");
  ASSERT_TRUE(conn);
  // The connection is a parameter and not a capture: parameters are copied into the coroutine
  // frame, while captures live in the lambda object and end with it.
  std::string echoed = loop.Run([](netio::ConnPtr c) -> netio::Task<std::string> {
    (void)co_await c->Write(Bytes("hello"));
    std::array<std::byte, 16> b{};
    auto n = co_await c->Read(b);
    (void)c->Close();
    co_return n ? std::string(reinterpret_cast<char*>(b.data()), *n) : "";
  }(*conn));
  EXPECT_EQ(echoed, "hello");
  ASSERT_TRUE(tunnel->WaitTCP(1));
  auto m = tunnel->TCPConns()[0].metadata;
  EXPECT_EQ(m->Type, api::Type::Inner);
  EXPECT_EQ(m->Process, "pardus");
  EXPECT_EQ(m->SpecialProxy, "PROXY");
  EXPECT_EQ(m->Host, "example.com");
  EXPECT_EQ(m->DstPort, 443);
  // The connection starts inside the process, so no source address is set.
  EXPECT_FALSE(m->SrcIP.has_value());
}

TEST(InnerTest, UdpCountersErrorsAndReplies) {
  Loop loop;
  auto tunnel = std::make_shared<FakeTunnel>(loop.Executor());
  EXPECT_EQ(HandleUdp(tunnel, "tcp", "1.1.1.1:53", "").error().Message(), "unsupported network tcp");
  EXPECT_EQ(HandleUdp(tunnel, "udp", "nope", "").error().Message(), "invalid target address nope");
  auto a = HandleUdp(tunnel, "udp", "1.1.1.1:53", "");
  auto b = HandleUdp(tunnel, "udp4", "1.1.1.1:53", "");
  ASSERT_TRUE(a && b);
  // Skips the 10 characters of "inner-udp-" to get the number. Only the step from one connection
  // to the next is checked, since the first number depends on how many were opened before: if a is
  // 7, b must be 8.
  const auto na = std::stoi(a->first->LocalAddr().fqdn.substr(10));
  EXPECT_EQ(b->first->LocalAddr().fqdn, fmt::format("inner-udp-{}", na + 1));
  EXPECT_EQ(a->second.String(), "1.1.1.1:53");

  auto pc = a->first;
  auto got = loop.Run([](netio::PacketConnPtr pc, netio::Addr to) -> netio::Task<std::string> {
    auto w = co_await pc->WriteTo(Bytes("query"), to);
    if (!w || *w != 5) co_return "write failed";
    // An empty address names no destination, so the write has to fail; success ends the coroutine
    // with a text that the check below rejects.
    if (co_await pc->WriteTo(Bytes("x"), netio::Addr{})) co_return "no target accepted";
    std::array<std::byte, 3> small{};
    auto r = co_await pc->ReadFrom(small);  // "query" cut to 3 bytes
    if (!r) co_return r.error().Message();
    co_return std::string(reinterpret_cast<char*>(small.data()), r->n) + "@" + r->from.String();
  }(pc, a->second));
  // The address after the "@" is the one the query was sent to: a reply carries its sender, as on
  // a real UDP socket.
  EXPECT_EQ(got, "que@1.1.1.1:53");
  ASSERT_TRUE(tunnel->WaitUDP(1));
  auto m = tunnel->UDPPackets()[0].metadata;
  EXPECT_EQ(m->Type, api::Type::Inner);
  EXPECT_EQ(m->Process, "pardus");
  EXPECT_EQ(m->NetWork, api::NetWork::UDP);

  // A read deadline in the past ends the wait; writes after Close fail.
  (void)pc->SetReadDeadline(Clock::now() - 1s);
  auto timedOut = loop.Run([](netio::PacketConnPtr pc) -> netio::Task<bool> {
    std::array<std::byte, 8> buf{};
    auto r = co_await pc->ReadFrom(buf);
    co_return !r && r.error().IsTimeout();
  }(pc));
  EXPECT_TRUE(timedOut);
  (void)pc->Close();
  auto closed = loop.Run([](netio::PacketConnPtr pc, netio::Addr to) -> netio::Task<bool> {
    auto w = co_await pc->WriteTo(Bytes("late"), to);
    co_return !w && w.error().Message() == ErrNetClosing().Message();
  }(pc, a->second));
  EXPECT_TRUE(closed);
}

TEST(InnerTest, RepliesBeyondTheQueueAreDroppedButReportedWritten) {
  Loop loop;
  auto tunnel = std::make_shared<FakeTunnel>(loop.Executor());
  // Without the echo the queue holds only the replies written below through the recorded packet.
  tunnel->SetEchoUDP(false);
  auto a = HandleUdp(tunnel, "udp", "1.1.1.1:53", "");
  ASSERT_TRUE(a);
  loop.Run([](netio::PacketConnPtr pc, netio::Addr to) -> netio::Task<void> {
    (void)co_await pc->WriteTo(Bytes("q"), to);
  }(a->first, a->second));
  ASSERT_TRUE(tunnel->WaitUDP(1));
  auto packet = tunnel->UDPPackets()[0].packet;
  ASSERT_NE(packet, nullptr);
  auto result = loop.Run([](api::UDPPacketPtr p, netio::PacketConnPtr pc) -> netio::Task<int> {
    const auto from = *netio::ParseAddrPort("udp", "1.1.1.1:53");
    // Writes 128 + 5 = 133 replies before anything is read, so the queue can't drain meanwhile.
    // Each write must still report its 1 byte; otherwise the result is -1.
    for (size_t i = 0; i < kReplyQueueSize + 5; ++i) {
      auto w = co_await p->WriteBack(Bytes("r"), from);
      if (!w || *w != 1) co_return -1;
    }
    p->Drop();
    (void)pc->SetReadDeadline(Clock::now() + 200ms);
    // Counts what was kept. The loop ends when the queue is empty and the read deadline makes
    // ReadFrom fail, which leaves 128 of the 133.
    int read = 0;
    std::array<std::byte, 8> buf{};
    while (co_await pc->ReadFrom(buf)) ++read;
    co_return read;
  }(packet, a->first));
  EXPECT_EQ(result, static_cast<int>(kReplyQueueSize));
}

}  // namespace
}  // namespace zelk::inner
