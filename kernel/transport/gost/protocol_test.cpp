// The relay request and response bytes, write by write, and the response's failures.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gost/protocol.h"
#include "kernel/transport/gost/relay.h"
#include "kernel/transport/gost/test_support.h"

namespace zelk::gost {
namespace {

using gosttest::HexOf;
using net::testconn::WritesConn;

// Runs one request against a recording connection and returns each write as its own hex string, so
// the tests see the split into writes as well as the bytes.
std::vector<std::string> RequestWrites(std::string target, uint8_t command, uint16_t network, std::string user = {},
                                       std::string pass = {}) {
  auto w = std::make_shared<WritesConn>();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto r = co_await writeRelayRequest(w, command, target, network, user, pass);
    EXPECT_TRUE(r) << r.error().Message();
  });
  std::vector<std::string> hex;
  for (const auto& one : w->writes) hex.push_back(HexOf(one));
  return hex;
}

TEST(GostRelayRequest, Fixtures) {
  using V = std::vector<std::string>;
  // The address feature is 3 bytes of type and length plus 7 of data (type 01, four address bytes,
  // port 0x0050), the network feature 5 bytes; together 15, the 000f in the header.
  EXPECT_EQ(RequestWrites("192.0.2.1:80", kCmdConnect, kNetworkTCP), (V{"0101000f",
                                                                        "02000701c000020100"
                                                                        "50",
                                                                        "0400020000"}));
  // Without a target only the 5-byte network feature remains.
  EXPECT_EQ(RequestWrites("", kCmdConnect, kNetworkTCP), (V{"01010005", "0400020000"}));
  auto udp = RequestWrites("192.0.2.1:53", kCmdConnect | kFlagUDP, kNetworkUDP);
  ASSERT_EQ(udp.size(), 3u);
  // 0x01 with the UDP flag 0x80 gives the command byte 0x81.
  EXPECT_EQ(udp[0].substr(0, 4), "0181");
  EXPECT_EQ(udp[2], "0400020001");
  // The data is 03, "bob" and a zero password length, 5 bytes in all. The feature therefore has 8
  // bytes, and with the network feature the header announces 13 (0x0d).
  EXPECT_EQ(RequestWrites("", kCmdConnect, kNetworkTCP, "bob"), (V{"0101000d",
                                                                   "010005"
                                                                   "03626f62"
                                                                   "00",
                                                                   "0400020000"}));
  // A password alone still produces the feature: a zero name length, then 02 and "pw", 4 bytes of
  // data and a total of 12 (0x0c).
  EXPECT_EQ(RequestWrites("", kCmdConnect, kNetworkTCP, "", "pw"), (V{"0101000c",
                                                                      "010004"
                                                                      "00"
                                                                      "027077",
                                                                      "0400020000"}));
}

// Checks the address data alone, without the feature's type and length in front. Either hex or
// error is set in a case, and an empty error marks the ones that must succeed. The ports show the
// byte order: 443 is 01bb and 8080 is 1f90. The failures cover a missing port, a port that is not
// a number, one above 65535 and a host of 256 characters, one more than its length byte can hold.
TEST(GostRelayRequest, Addresses) {
  struct Case {
    std::string address, hex, error;
  };
  for (const auto& c : std::vector<Case>{
           {"[2001:db8::1]:443",
            "04"
            "20010db8000000000000000000000001"
            "01bb",
            ""},
           {"[::ffff:10.0.0.1]:80",
            "01"
            "0a000001"
            "0050",
            ""},
           {"example.com:8080",
            "03"
            "0b" +
                HexOf("example.com") + "1f90",
            ""},
           {"example.com", "", "invalid relay target address \"example.com\": missing port in address"},
           {"example.com:http", "", "invalid relay target port in \"example.com:http\""},
           {"example.com:65536", "", "invalid relay target port in \"example.com:65536\""},
           {std::string(256, 'a') + ":1", "", "relay target host too long"},
       }) {
    auto r = encodeRelayAddr(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.address << ": " << r.error().Message();
      EXPECT_EQ(HexOf(net::testconn::AsString(*r)), c.hex) << c.address;
    } else {
      ASSERT_FALSE(r) << c.address;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(GostRelayRequest, Limits) {
  // One byte above what the 16-bit data length can express.
  std::vector<std::byte> big(65536);
  auto f = encodeRelayFeature(kFeatureAddr, big);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "gost relay feature payload too large");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto w = std::make_shared<WritesConn>();
    auto r = co_await writeRelayRequest(w, kCmdConnect, "", kNetworkTCP, std::string(256, 'u'), "");
    // The plain ASSERT macros use a return statement, which a coroutine does not allow, hence the
    // CO_ variants inside tasks.
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "gost relay username or password too long");
    // The length check runs before the header is written, so a rejected request puts nothing on
    // the wire.
    EXPECT_TRUE(w->writes.empty());
  });
}

// Feeds a canned byte stream to the response reader and checks either the error text or what is
// left to read afterwards.
TEST(GostRelayResponse, StatusesAndFeatures) {
  struct Case {
    std::string stream, error;
    std::string after;  // what the next read sees on success
  };
  using std::string_literals::operator""s;
  // The s suffix keeps the zero bytes, at which a plain C string would end. The payload is joined
  // on separately because a hex escape takes in all hex digits after it, so the d and a of "data"
  // would become part of the escape.
  for (const auto& c : std::vector<Case>{
           {"\x01\x00\x00\x00"s + "data", "", "data"},
           {"\x01\x00\x00\x03"s + "xyz" + "data", "", "data"},
           {"\x01\x00\x00\x03"s + "xy", "unexpected EOF", ""},
           {"\x01\x02\x00\x00"s, "gost relay connect failed with status 0x02 (unauthorized)", ""},
           {"\x01\x09\x00\x00"s, "gost relay connect failed with status 0x09 (unknown)", ""},
           {"\x05\x00\x00\x00"s, "gost relay bad version: 5", ""},
           {"\x01\x00"s, "unexpected EOF", ""},
       }) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      // The whole stream is queued as a single chunk, so the reader has to stop at the right byte
      // by itself and cannot rely on a read ending there.
      auto conn = std::make_shared<WritesConn>(std::deque<std::string>{c.stream});
      auto r = co_await readRelayConnectResponse(conn);
      if (!c.error.empty()) {
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), c.error) << HexOf(c.stream);
        co_return;
      }
      CO_ASSERT_TRUE(r);
      // Seeing exactly "data" proves that the header and the announced features were consumed and
      // nothing beyond them.
      EXPECT_EQ(co_await net::testconn::ReadAll(*conn), c.after);
    });
  }
}

// With Forward set and no server configured, the target address is what gets dialed, while the
// request leaves it out.
TEST(GostRelayDialer, ForwardModeDialsTheTargetAndOmitsIt) {
  auto base = std::make_shared<gosttest::FakeDialer>();
  // The explicit length of 4 keeps the zero bytes of the success response. It is queued before the
  // dial, which would otherwise have no answer to read.
  auto conn = std::make_shared<WritesConn>(std::deque<std::string>{std::string("\x01\x00\x00\x00", 4)});
  base->conns.push_back(conn);
  auto d = NewRelayDialer(base, RelayOption{.Forward = true});
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await d->DialContext(Context::Background(), "tcp", "192.0.2.1:80");
    CO_ASSERT_TRUE(c);
  });
  EXPECT_EQ(base->dialed, std::vector<std::string>{"tcp 192.0.2.1:80"});
  // Header and network feature only: an address feature would have made a third write and a larger
  // length than 5.
  ASSERT_EQ(conn->writes.size(), 2u);
  EXPECT_EQ(HexOf(conn->writes[0]), "01010005");
}

// Covers the refusals that need no connection. The first three cases have a complete server, so
// their errors can only come from the network or target checks; the others lack the server, the
// port or both, and half a configuration is refused like none.
TEST(GostRelayDialer, RefusedRequests) {
  struct Case {
    RelayOption option;
    std::string network, error;
    bool packet = false;
  };
  for (const auto& c : std::vector<Case>{
           {{.Server = "127.0.0.1", .Port = 1}, "udp", "gost relay only supports tcp dial, got udp"},
           {{.Server = "127.0.0.1", .Port = 1}, "tcp", "gost relay only supports udp packet dial, got tcp", true},
           {{.Server = "127.0.0.1", .Port = 1}, "udp", "gost relay udp target address is required", true},
           {{.Server = "127.0.0.1"}, "tcp", "gost relay server and port are required"},
           {{.Port = 80}, "tcp", "gost relay server and port are required"},
           {{}, "tcp", "gost relay server and port are required"},
       }) {
    auto base = std::make_shared<gosttest::FakeDialer>();
    auto d = NewRelayDialer(base, c.option);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      std::optional<Error> err;
      if (c.packet) {
        // The empty address and port pair is what triggers the missing target error; the cases
        // with a wrong network fail before that check.
        auto r = co_await d->ListenPacket(Context::Background(), c.network, "", {});
        if (!r) err = r.error();
      } else {
        auto r = co_await d->DialContext(Context::Background(), c.network, "192.0.2.1:80");
        if (!r) err = r.error();
      }
      CO_ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Message(), c.error);
    });
    // No dial may have been attempted for a request that is refused up front.
    EXPECT_TRUE(base->dialed.empty()) << c.error;
  }
}

// Walks the order of precedence: SNI first, then the configured server, then the host of the
// dialed address, where an IPv6 literal loses its brackets and port.
TEST(GostRelayDialer, ServerNames) {
  auto base = std::make_shared<gosttest::FakeDialer>();
  EXPECT_EQ(NewRelayDialer(base, {.Server = "relay.test", .SNI = "sni.test"})->serverName("relay.test:1"), "sni.test");
  EXPECT_EQ(NewRelayDialer(base, {.Server = "relay.test"})->serverName("relay.test:1"), "relay.test");
  EXPECT_EQ(NewRelayDialer(base, {.Forward = true})->serverName("[2001:db8::1]:443"), "2001:db8::1");
}

}  // namespace
}  // namespace zelk::gost
