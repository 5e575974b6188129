// A client against our own server over loopback TCP, for every version; the server stands in
// for a Snell peer, which Debian does not ship.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"
#include "kernel/transport/simple-obfs/http.h"
#include "kernel/transport/simple-obfs/tls.h"
#include "kernel/transport/snell/test_server.h"

namespace zelk::snell {
namespace {

using net::testconn::AsString;
using testing::Bytes;
using testing::TestServer;

// Byte i is i * 13 + 1 modulo 256, so the text starts 1, 14, 27. As 13 is odd, the sequence
// repeats only after 256 bytes, and data shifted by less than that does not compare equal.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 13 + 1);
  return s;
}

// Collects at least n bytes unless a read fails first; then it returns what came so far and the
// caller's comparison fails. The result can exceed n, since each read may bring up to 4096 bytes
// however few are still needed.
netio::Task<std::string> ReadN(netio::Conn& c, size_t n) {
  std::string out;
  std::vector<std::byte> b(4096);
  while (out.size() < n) {
    auto r = co_await c.Read(b);
    if (!r) break;
    out += AsString(std::span(b).first(*r));
  }
  co_return out;
}

// Only the TCP connect can fail here. A wrong psk still gives a connection, because the key is
// first put to the test when the server opens a chunk.
netio::Task<Result<SnellPtr>> Dial(netio::Addr server, std::string psk, int version) {
  auto tcp = co_await netio::DialTCP(server);
  if (!tcp) co_return Fail(tcp.error());
  co_return ClientStreamConn(*tcp, Bytes(psk), version);
}

class SnellEndToEnd : public ::testing::TestWithParam<int> {};

TEST_P(SnellEndToEnd, ConnectRelaysToTheTarget) {
  int version = GetParam();
  TestServer server{.psk = "e2e-psk", .version = version};
  auto data = Pattern(100000);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    auto c = co_await Dial(addr, "e2e-psk", version);
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await WriteHeader(**c, "echo.test", 7, version));
    // All 100000 bytes are written before the first read, and they come back over at least 25
    // reads of at most 4096 bytes.
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes(data)));
    EXPECT_EQ(co_await ReadN(**c, data.size()), data);
    (void)(*c)->Close();
    server.Stop();
  });
  EXPECT_EQ(server.requests, 1);
}

TEST_P(SnellEndToEnd, DialFailureIsTheServersErrorReply) {
  int version = GetParam();
  TestServer server{.psk = "e2e-psk", .version = version};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    auto c = co_await Dial(addr, "e2e-psk", version);
    CO_ASSERT_TRUE(c);
    // The write succeeds although the target cannot be reached: the client learns of the failure
    // from the reply, which its first Read turns into an error with code 1 and the server's text.
    CO_ASSERT_TRUE(co_await WriteHeader(**c, "unreachable.test", 80, version));
    std::vector<std::byte> b(10);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "server reported code: 1, message: dial failed: no route");
    (void)(*c)->Close();
    server.Stop();
  });
}

TEST_P(SnellEndToEnd, WrongKeyEndsOnlyThatConnection) {
  int version = GetParam();
  TestServer server{.psk = "e2e-psk", .version = version};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    auto bad = co_await Dial(addr, "not-the-psk", version);
    CO_ASSERT_TRUE(bad);
    // Writing does not reveal the mismatch, as the client seals with its own key; the server finds
    // it when it opens the header chunk.
    CO_ASSERT_TRUE(co_await WriteHeader(**bad, "echo.test", 7, version));
    std::vector<std::byte> b(10);
    auto r = co_await (*bad)->Read(b);  // the server hangs up
    EXPECT_FALSE(r);
    // A second connection with the right key, made while the first is still open on this side,
    // shows that the server goes on accepting after the failure.
    auto good = co_await Dial(addr, "e2e-psk", version);
    CO_ASSERT_TRUE(good);
    CO_ASSERT_TRUE(co_await WriteHeader(**good, "echo.test", 7, version));
    CO_ASSERT_TRUE(co_await (*good)->Write(Bytes("still serving")));
    EXPECT_EQ(co_await ReadN(**good, 13), "still serving");
    (void)(*good)->Close();
    (void)(*bad)->Close();
    server.Stop();
  });
  EXPECT_EQ(server.failed, 1);
  // ErrOpen ties the failure to opening the sealed chunk rather than to a header the server could
  // not parse.
  EXPECT_EQ(server.last_error, shadowaead::ErrOpen().Message());
}

INSTANTIATE_TEST_SUITE_P(Versions, SnellEndToEnd, ::testing::Values(1, 2, 3, 4));

TEST(SnellEndToEndUDP, DatagramsComeBackFromTheirTarget) {
  for (int version : {3, 4}) {
    TestServer server{.psk = "udp-psk", .version = version};
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto addr = server.Start(co_await boost::asio::this_coro::executor);
      auto c = co_await Dial(addr, "udp-psk", version);
      CO_ASSERT_TRUE(c);
      CO_ASSERT_TRUE(co_await WriteUDPHeader(**c, version));
      // For version 4 the reply is taken off the stream here, before PacketConn starts to read
      // packets.
      if (version == 4) CO_ASSERT_TRUE(co_await (*c)->ReadReply());
      PacketConn pc(*c);
      auto to = netio::Addr::FromIP("udp", boost::asio::ip::make_address("1.2.3.4"), 53);
      CO_ASSERT_TRUE(co_await pc.WriteTo(Bytes("query"), to));
      // A target given by name has no address to report, so its answer carries the one the test
      // server uses for it, 192.0.2.1.
      CO_ASSERT_TRUE(co_await pc.WriteTo(Bytes("named"), netio::Addr::FromFqdn("udp", "dns.test", 53)));
      std::vector<std::byte> b(100);
      auto r = co_await pc.ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), "query");
      EXPECT_EQ(r->from.String(), "1.2.3.4:53");
      r = co_await pc.ReadFrom(b);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(AsString(std::span(b).first(r->n)), "named");
      EXPECT_EQ(r->from.String(), "192.0.2.1:53");
      (void)pc.Close();
      server.Stop();
    });
  }
}

TEST(SnellEndToEndPing, PingIsAnsweredWithPong) {
  TestServer server{.psk = "p", .version = 2};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto addr = server.Start(co_await boost::asio::this_coro::executor);
    auto c = co_await Dial(addr, "p", 2);
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(Bytes(std::string("\x01\x00\x00", 3))));
    // This reads from the underlying stream, because Snell's own Read would take 01 as a reply
    // byte and fail with "command not support".
    EXPECT_EQ(co_await ReadN(*(*c)->Stream(), 1), "\x01");
    (void)(*c)->Close();
    server.Stop();
  });
}

// simple-obfs in front of the Snell stream on both sides.
TEST(SnellOverObfs, HTTPAndTLSCamouflageCompose) {
  for (bool tls : {false, true}) {
    TestServer server{.psk = "obfs-psk", .version = 4};
    // The wrapper puts the camouflage below Snell on the server, matching camo on the client, so
    // the Snell stream travels inside the HTTP or TLS disguise in both directions.
    server.wrap = [tls](netio::ConnPtr c) -> netio::ConnPtr {
      if (tls) return obfs::NewTLSObfsServer(std::move(c));
      return obfs::NewHTTPObfsServer(std::move(c));
    };
    auto data = Pattern(40000);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto addr = server.Start(co_await boost::asio::this_coro::executor);
      auto tcp = co_await netio::DialTCP(addr);
      CO_ASSERT_TRUE(tcp);
      netio::ConnPtr camo = tls ? netio::ConnPtr(obfs::NewTLSObfs(*tcp, "www.example.org"))
                                : netio::ConnPtr(obfs::NewHTTPObfs(*tcp, "www.example.org", "80"));
      auto c = ClientStreamConn(camo, Bytes("obfs-psk"), 4);
      CO_ASSERT_TRUE(co_await WriteHeader(*c, "echo.test", 7, 4));
      CO_ASSERT_TRUE(co_await c->Write(Bytes(data)));
      EXPECT_EQ(co_await ReadN(*c, data.size()), data);
      (void)c->Close();
      server.Stop();
    });
    EXPECT_EQ(server.requests, 1) << (tls ? "tls" : "http");
  }
}

}  // namespace
}  // namespace zelk::snell
