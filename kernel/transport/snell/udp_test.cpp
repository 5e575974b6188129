/*
 * Checks the Snell datagram layouts byte by byte in both directions, over connections that replay
 * or record bytes. WritePacket's output is compared with literal bytes and ParseUDPRequest gets
 * hand-written packets, so an error shared by the two cannot hide. For the server's direction, the
 * bytes WritePacketResponse wrote are fed to ReadPacket, next to hand-written ones. Refusals are
 * matched by their exact message.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/snell/udp.h"

namespace zelk::snell {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// Returns the bytes WritePacket sent. A target that does not parse becomes an empty address, which
// WritePacket refuses, so the mistake surfaces as an error result.
Result<std::string> Datagram(const std::string& target, size_t payload) {
  WritesConn w;
  auto a = socks5::ParseAddr(target);
  std::string p(payload, 'p');
  auto r = zelk::testing::RunTask([&]() { return WritePacket(w, a.value_or(socks5::Addr{}), AsBytes(p)); });
  if (!r) return Fail(r.error());
  EXPECT_EQ(*r, payload);
  // The datagram has to leave in one write: on a version 4 stream a second write would start a
  // frame of its own.
  EXPECT_EQ(w.writes.size(), 1u);
  return w.written;
}

// Literals with zero bytes need the explicit length, or the string would stop at the first zero.
// The IPv4 case is 1, 0, 4, four address bytes and port 0x0035, 9 bytes in all, plus 2 of payload.
TEST(SnellUDP, DatagramLayouts) {
  EXPECT_EQ(Datagram("1.2.3.4:53", 2).value_or(""), std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35pp", 11));
  std::string name(253, 'd');
  auto d = Datagram(name + ":53", 1);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->substr(0, 2), "\x01\xfd");
  EXPECT_EQ(d->substr(2, 253), name);
  // The port follows the name at offset 2 + 253 = 255.
  EXPECT_EQ(d->substr(255), std::string("\x00\x35p", 3));
  auto v6 = Datagram("[2001:db8::1]:443", 0);
  ASSERT_TRUE(v6);
  // 1 + 1 + 1 + 16 + 2 = 21 bytes, so an empty payload still gives a full header.
  EXPECT_EQ(v6->size(), 21u);
  EXPECT_EQ(v6->substr(0, 3), std::string("\x01\x00\x06", 3));
}

TEST(SnellUDP, SizeLimits) {
  // The IPv4 header takes 9 bytes: 16374 + 9 = 16383 just fits, and one byte more is refused.
  EXPECT_TRUE(Datagram("1.2.3.4:53", 16374));
  auto big = Datagram("1.2.3.4:53", 16375);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "snell UDP payload too large");
  WritesConn w;
  auto none = zelk::testing::RunTask([&]() { return WritePacket(w, socks5::Addr{}, AsBytes("x")); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "snell UDP address too large");
  // Type 1 (IPv4) with two address bytes and no port.
  socks5::Addr short_v4{std::byte{1}, std::byte{1}, std::byte{2}};
  auto bad = zelk::testing::RunTask([&]() { return WritePacket(w, short_v4, AsBytes("x")); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "snell UDP address invalid");
  // All three refusals happen before anything reaches the connection.
  EXPECT_TRUE(w.writes.empty());
}

TEST(SnellUDP, ParseRequests) {
  struct Case {
    std::string packet;
    std::string error;  // empty: parses
    std::string host, ip;
    uint16_t port;
    std::string payload;
  };
  std::vector<Case> cases = {
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00\x35", 9), "", "", "1.2.3.4", 53, ""},
      {std::string("\x01\x03"
                   "abc"
                   "\x00\x50"
                   "hi",
                   9),
       "", "abc", "", 80, "hi"},
      {std::string("\x01\x03"
                   "abc"
                   "\x00\x50",
                   7),
       "snell invalid UDP domain request"},
      {std::string("\x01\x00\x06", 3) + std::string(10, '\0') + std::string("\xff\xff\x0a\x00\x00\x01\x01\xbb", 8) +
           "q",
       "", "", "10.0.0.1", 443, "q"},
      {"\x02\x00", "snell invalid UDP request"},
      {"\x01", "snell invalid UDP request"},
      {std::string("\x01\x00", 2), "snell invalid UDP IP request"},
      {std::string("\x01\x00\x04\x01\x02\x03\x04\x00", 8), "snell invalid UDP IPv4 request"},
      {std::string("\x01\x00\x06", 3) + std::string(17, '\0'), "snell invalid UDP IPv6 request"},
      {std::string("\x01\x00\x05", 3) + std::string(17, '\0'), "snell invalid UDP address type"},
  };
  for (auto& c : cases) {
    auto r = ParseUDPRequest(AsBytes(c.packet));
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->ip ? r->ip->to_string() : "", c.ip);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(AsString(r->payload), c.payload);
  }
}

TEST(SnellUDP, ResponsesBothWays) {
  WritesConn w;
  auto from = netio::Addr::FromIP("udp", boost::asio::ip::make_address("10.1.2.3"), 5353);
  ASSERT_TRUE(zelk::testing::RunTask([&]() { return WritePacketResponse(w, from, AsBytes("answer")); }));
  // A response starts directly with the address type, without the request's leading 1 and 0. Port
  // 5353 is 0x14E9.
  EXPECT_EQ(w.written, std::string("\x04\x0a\x01\x02\x03\x14\xe9", 7) + "answer");
  auto name = zelk::testing::RunTask(
      [&]() { return WritePacketResponse(w, netio::Addr::FromFqdn("udp", "example.org", 53), AsBytes("x")); });
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Message(), "snell UDP response address invalid");

  struct Case {
    std::string wire;
    size_t room;
    std::string error, from, payload;
  };
  std::vector<Case> cases = {
      {w.written, 100, "", "10.1.2.3:5353", "answer"},
      {w.written, 3, "", "10.1.2.3:5353", "ans"},  // cut to the reader's room
      {std::string("\x06", 1) + std::string(15, '\0') + std::string("\x01\x00\x35", 3) + "v6", 10, "", "[::1]:53",
       "v6"},
      {std::string("\x04\x01\x02", 3), 10, "insufficient UDP length"},
      {std::string("\x06\x01\x02", 3), 10, "insufficient UDP length"},
      {std::string("\x05\x01\x02\x03\x04\x00\x01", 7), 10, "ip version invalid"},
  };
  for (auto& c : cases) {
    ScriptConn r({c.wire});
    auto got = zelk::testing::RunTask([&]() -> netio::Task<Result<std::pair<std::string, std::string>>> {
      std::vector<std::byte> p(c.room);
      auto res = co_await ReadPacket(r, p);
      if (!res) co_return Fail(res.error());
      // n counts the bytes copied, not the payload's length on the wire: with room for 3, "answer"
      // gives n = 3.
      co_return std::pair{res->from.String(), AsString(std::span(p).first(res->n))};
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, c.from);
    EXPECT_EQ(got->second, c.payload);
  }
}

}  // namespace
}  // namespace zelk::snell
