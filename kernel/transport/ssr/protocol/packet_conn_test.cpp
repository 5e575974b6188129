/*
 * Drives the plugins' datagram wrappers over an in-memory packet connection, with no socket
 * involved. A client and a server wrapper each sit on a fake of their own, and the test carries
 * sealed datagrams across by copying what one fake has sent into the other's incoming queue. The
 * client goes first, because the server answers to the address its own read returned. A second
 * test covers the protocols that hand back the connection they were given.
 */
#include <deque>

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;

// Datagrams queued by the test, datagrams sent kept.
class FakePacketConn final : public packet::EnhancePacketConn {
 public:
  // Oldest first. Both read calls pop the front, and an empty queue gives EOF instead of waiting,
  // so a test that reads once too often fails rather than hangs.
  std::deque<std::string> incoming;
  std::vector<std::string> sent;
  // Reported as the source of every datagram read; WriteTo ignores its destination.
  netio::Addr from = netio::Addr::FromFqdn("udp", "peer.test", 53);

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    if (incoming.empty()) co_return Fail(ErrEOF());
    auto d = incoming.front();
    incoming.pop_front();
    // A datagram longer than p loses its tail, as on a UDP socket: it has already left the queue.
    size_t n = std::min(p.size(), d.size());
    std::memcpy(p.data(), d.data(), n);
    co_return ReadResult{n, from};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    sent.push_back(AsString(p));
    co_return p.size();
  }
  netio::Task<Result<Datagram>> WaitReadFrom() override {
    if (incoming.empty()) co_return Fail(ErrEOF());
    auto d = incoming.front();
    incoming.pop_front();
    co_return Datagram{buf::Buffer::Copy(AsBytes(d)), from};
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(SSRPacketConn, DatagramsBothWays) {
  for (std::string name : {"auth_aes128_sha1", "auth_chain_a"}) {
    SCOPED_TRACE(name);
    Base cb{.key = shadowsocks::core::Kdf("udp", 16), .overhead = 0, .param = "9:k"};
    // Copied before PickProtocol adds its overhead to cb, so both sides start from 0.
    Base sb = cb;
    auto client_wire = std::make_shared<FakePacketConn>();
    auto server_wire = std::make_shared<FakePacketConn>();
    auto client = (*PickProtocol(name, cb))->PacketConn(client_wire);
    auto server = (*PickServerProtocol(name, sb))->PacketConn(server_wire);
    testing::RunTask([&]() -> netio::Task<void> {
      auto n = co_await client->WriteTo(AsBytes("ping"), client_wire->from);
      CO_ASSERT_TRUE(n);
      // Counts the user's 4 bytes, not the longer sealed datagram.
      EXPECT_EQ(*n, 4u);
      server_wire->incoming = {client_wire->sent.at(0)};
      std::vector<std::byte> b(2048);
      auto r = co_await server->ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), "ping");
      CO_ASSERT_TRUE(co_await server->WriteTo(AsBytes("pong"), r->from));
      // A forged datagram first: refused, and the next one still reads. Only its checksum is
      // changed: auth_chain's is one byte, so a changed body would pass one time in 256.
      std::string forged = server_wire->sent.at(0);
      forged.back() ^= 1;
      client_wire->incoming = {forged, server_wire->sent.at(0)};
      auto bad = co_await client->WaitReadFrom();
      CO_ASSERT_FALSE(bad);
      EXPECT_NE(bad.error().Message().find("wrong checksum"), std::string::npos);
      auto good = co_await client->WaitReadFrom();
      CO_ASSERT_TRUE(good);
      EXPECT_EQ(AsString(good->data.Bytes()), "pong");
      EXPECT_EQ(good->from, client_wire->from);
    });
  }
}

TEST(SSRPacketConn, SHA1V4LeavesDatagramsAlone) {
  Base b{.key = shadowsocks::core::Kdf("udp", 16), .overhead = 0, .param = ""};
  auto wire = std::make_shared<FakePacketConn>();
  // Pointer equality: a wrapper that merely forwarded calls would fail here.
  EXPECT_EQ((*PickProtocol("auth_sha1_v4", b))->PacketConn(wire), wire);
  EXPECT_EQ((*PickProtocol("origin", b))->PacketConn(wire), wire);
}

}  // namespace
}  // namespace zelk::ssr::protocol
