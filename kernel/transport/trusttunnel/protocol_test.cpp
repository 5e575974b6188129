/*
 * Checks the wire format against literal bytes and by reading encoded records back, then the
 * choice of pooled clients and the pool's defaults. The record tests go through ReadFrom, which
 * plays the bytes from a scripted connection and runs the reader to completion. No test here sets
 * up a server.
 */
#include "kernel/transport/trusttunnel/protocol.h"

#include <gtest/gtest.h>

#include <deque>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/trusttunnel/client.h"

namespace zelk::trusttunnel {
namespace {

netio::IPAddr IP(const char* text) { return boost::asio::ip::make_address(text); }

std::string Hex(std::span<const std::byte> b) {
  std::string out;
  for (std::byte x : b) out += fmt::format("{:02x}", uint8_t(x));
  return out;
}

// The input is cut into pieces of 7 bytes, so heads and addresses straddle several reads and a
// reader that trusted a single read to fill its buffer would fail. The last piece may be shorter.
template <class Read>
auto ReadFrom(const Bytes& input, Read read) {
  std::deque<std::string> pieces;
  for (size_t i = 0; i < input.size(); i += 7) {
    pieces.emplace_back(reinterpret_cast<const char*>(input.data()) + i, std::min<size_t>(7, input.size() - i));
  }
  auto conn = std::make_shared<net::testconn::ScriptConn>(std::move(pieces));
  return zelk::testing::RunTask([&]() { return read(*conn); });
}

TEST(TrustTunnelProtocol, SixteenByteAddresses) {
  struct Case {
    const char* ip;
    const char* hex;
    const char* back;
  } cases[] = {
      {"0.0.0.0", "00000000000000000000000000000000", "0.0.0.0"},
      {"::1", "00000000000000000000000000000001", "::1"},
      {"0.0.0.1", "00000000000000000000000000000001", "::1"},
      {"192.0.2.7", "000000000000000000000000c0000207", "192.0.2.7"},
      {"::ffff:192.0.2.7", "00000000000000000000ffffc0000207", "::ffff:192.0.2.7"},
  };
  for (const Case& c : cases) {
    const auto b = BuildPaddingIP(IP(c.ip));
    EXPECT_EQ(Hex(b), c.hex) << c.ip;
    EXPECT_EQ(Parse16BytesIP(b).to_string(), c.back) << c.ip;
  }
}

TEST(TrustTunnelProtocol, RecordsBothWays) {
  const Bytes payload{std::byte('h'), std::byte('i')};
  auto to = netio::Addr::FromIP("udp", IP("10.0.0.9"), 53);
  auto client = EncodeClientRecord(payload, to);
  ASSERT_TRUE(client);
  // 47 is the 41 fixed bytes plus the 6-byte application name.
  ASSERT_EQ(client->size(), 47u + 2);
  EXPECT_EQ(Hex(std::span(*client).first(4)), "0000002d");  // 37 + 6 + 2
  EXPECT_EQ(uint8_t((*client)[40]), 6);
  auto back = ReadFrom(*client, [](netio::Conn& c) { return ReadClientRecord(c); });
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->addr.String(), "10.0.0.9:53");
  EXPECT_EQ(back->payload, payload);

  auto server = EncodeServerRecord({}, to);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->size(), 40u);
  // 0x24 is 36, the smallest length a server record can have, so this also covers the empty
  // payload.
  EXPECT_EQ(Hex(std::span(*server).first(4)), "00000024");
  auto empty = ReadFrom(*server, [](netio::Conn& c) { return ReadServerRecord(c); });
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());

  // A domain name has no 16-byte form, so encoding has to fail rather than send a made-up address.
  EXPECT_EQ(EncodeClientRecord(payload, netio::Addr::FromFqdn("udp", "dns.example", 53)).error().Message(),
            "only support IP");
  Bytes short_length = *client;
  // With a 6-byte name the smallest valid length is 43, so 42 is the closest value that must be
  // refused.
  short_length[3] = std::byte(6 + 36);  // below L + 37
  auto refused = ReadFrom(short_length, [](netio::Conn& c) { return ReadClientRecord(c); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid udp length: 42");
  // 16400 is just over the default limit of 16384. Encoding has no such limit, so only the reader
  // fails.
  auto big = EncodeServerRecord(Bytes(16400), to);
  auto too_big = ReadFrom(*big, [](netio::Conn& c) { return ReadServerRecord(c); });
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().Is(ErrorKind::kShortBuffer));
}

TEST(TrustTunnelProtocol, PingRecords) {
  PingRequest req{0x0102, IP("192.0.2.1"), 7, 64, 56};
  const Bytes r = EncodePingRequest(req);
  // In order: id 0102, the padded address ending in c0000201, sequence 0007, TTL 40 (64) and data
  // size 0038 (56).
  EXPECT_EQ(Hex(r),
            "0102000000000000000000000000c000020100074000"
            "38");
  auto back = ReadFrom(r, [](netio::Conn& c) { return ReadPingRequest(c); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->destination.to_string(), "192.0.2.1");
  EXPECT_EQ(back->ttl, 64);
  EXPECT_EQ(back->data_size, 56);
  const Bytes reply = EncodePingReply({0x0102, IP("192.0.2.1"), 0, 0, 7});
  EXPECT_EQ(reply.size(), kPingReplySize);
  // Ten bytes end in the middle of the address. A record cut short must give the unexpected-EOF
  // error, not a partly filled reply.
  auto partial = ReadFrom(Bytes(reply.begin(), reply.begin() + 10), [](netio::Conn& c) { return ReadPingReply(c); });
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().Is(ErrorKind::kUnexpectedEof));
}

TEST(TrustTunnelProtocol, BasicCredentials) {
  // The password contains a colon on purpose, to show that only the first one separates it from
  // the user.
  EXPECT_EQ(BasicAuth("alice", "a:b"), "Basic YWxpY2U6YTpi");
  auto c = ParseBasicAuth("bAsIc YWxpY2U6YTpi");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->password, "a:b");
  EXPECT_FALSE(ParseBasicAuth("Bearer YWxpY2U6YTpi"));
  // The base64 is valid and decodes to "alice", so the missing colon alone causes the refusal. The
  // last two inputs fail earlier, on invalid base64 and on a header shorter than the scheme
  // prefix.
  EXPECT_FALSE(ParseBasicAuth("Basic YWxpY2U="));  // no ":"
  EXPECT_FALSE(ParseBasicAuth("Basic !!!"));
  EXPECT_FALSE(ParseBasicAuth("Basi"));
}

// want is an index into counts, and nullopt asks for a new client. In {3, 0} the idle second
// client is picked, while a single client with 5 flows has reached min_streams 5 and calls for
// another. With only max_streams 4 set, a client with 1 flow is reused and one with 4 is full.
TEST(TrustTunnelPool, PicksClientsByTheirLiveFlows) {
  struct Case {
    std::vector<int64_t> counts;
    int64_t max_connections, min_streams, max_streams;
    std::optional<size_t> want;
  } cases[] = {
      {{}, 8, 5, 0, std::nullopt},
      {{3, 0}, 8, 5, 0, 1},
      {{2, 2}, 8, 5, 0, 0},          // a tie goes to the older
      {{5}, 8, 5, 0, std::nullopt},  // busy: another client
      {{9, 9}, 2, 5, 0, 0},          // the limit reached: the least busy
      {{1}, 2, 0, 0, std::nullopt},  // max-connections 2 alone: a second flow opens a second client
      {{1}, 0, 3, 0, std::nullopt},  // min-streams alone: every busy pool grows
      {{1}, 0, 0, 4, 0},
      {{4}, 0, 0, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickClient(c.counts, c.max_connections, c.min_streams, c.max_streams), c.want);
  }
}

TEST(TrustTunnelPool, LimitsAndALPN) {
  ClientOptions o;
  o.Server = "127.0.0.1:1";
  auto pool = PoolClient::New(o);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->MaxConnections(), 8);
  EXPECT_EQ((*pool)->MinStreams(), 5);
  EXPECT_EQ((*pool)->MaxStreams(), 0);
  o.TLSConfig = std::make_shared<vmess::TLSConfig>();
  // A protocol list without h2 is refused, whereas an empty one is filled in. The change shows up
  // in o because the options share the TLS config by pointer.
  o.TLSConfig->NextProtos = {"http/1.1"};
  EXPECT_EQ(PoolClient::New(o).error().Message(), "require alpn h2");
  o.TLSConfig->NextProtos.clear();
  ASSERT_TRUE(PoolClient::New(o));
  EXPECT_EQ(o.TLSConfig->NextProtos, std::vector<std::string>{"h2"});
}

}  // namespace
}  // namespace zelk::trusttunnel
