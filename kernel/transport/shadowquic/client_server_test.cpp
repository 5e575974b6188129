/*
 * Exercises the client against a server on the same machine, from shared streams and UDP in both
 * modes to raw extension requests and version fallback. Each networked test starts a TestServer,
 * drives client coroutines to completion on a test loop, and then checks both what came back and
 * what the server recorded under its mutex. A small UDP relay stands in front of the server for
 * the version test. The last two tests check the rate rules as plain functions, with no network.
 */
#include <gtest/gtest.h>

#include "kernel/common/testing/loop.h"
#include "kernel/transport/quic/wire/header.h"
#include "kernel/transport/shadowquic/client.h"
#include "kernel/transport/shadowquic/test_rig.h"
#include "kernel/transport/tuic/types/on_strand.h"

namespace zelk::shadowquic {
namespace {

using testing::kUser;
using testing::TestClientOption;
using testing::TestServer;

// Byte i is (i * 31 + seed) mod 256, so seed 0 starts 0, 31, 62 and byte 9 is 279 - 256 = 23.
// Different seeds give different content at every position, which exposes data delivered to the
// wrong stream or association.
std::vector<std::byte> Payload(size_t n, int seed) {
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte((i * 31 + seed) & 0xFF);
  return out;
}

// Builds just the host and port; the other metadata fields keep their defaults.
api::MetadataPtr Target(std::string host, uint16_t port) {
  auto m = std::make_shared<api::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  return m;
}

// Relies on the far end echoing: it writes everything first, then reads exactly as many bytes. A
// short echo shows up as an error, not as a shorter result.
netio::Task<Result<std::vector<std::byte>>> Exchange(netio::Conn& c, std::vector<std::byte> out) {
  if (auto w = co_await c.Write(out); !w) co_return Fail(w.error());
  std::vector<std::byte> back(out.size());
  if (auto r = co_await netio::ReadFull(c, back); !r) co_return Fail(r.error());
  co_return back;
}

TEST(ShadowQuicClientServer, StreamsShareOneConnectionAndCarryTheProvenUser) {
  TestServer server;
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  // Counts dials, so the test can tell a reused connection from three separate ones.
  std::atomic<int> dials{0};
  auto client = std::make_shared<Client>(TestClientOption(server.Port(), kUser, &dials));
  // The client is passed as a parameter, not captured: parameters are copied into the coroutine
  // frame, while the captures of a temporary lambda would die with it.
  const bool ok = loop.Run([](std::shared_ptr<Client> client) -> netio::Task<bool> {
    bool all = true;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await client->DialContext(Context::Background(), Target("example.com", 443));
      if (!c) {
        ADD_FAILURE() << c.error().Message();
        co_return false;
      }
      // Large enough to need many packets, and seeded by the round so that each stream carries its
      // own content.
      auto payload = Payload(200000, i);
      auto back = co_await Exchange(**c, payload);
      all = all && back && *back == payload;
      (void)(*c)->Close();
    }
    co_return all;
  }(client));
  EXPECT_TRUE(ok);
  EXPECT_EQ(dials.load(), 1);
  // The server's records are shared with its own handlers, so they are read under the lock.
  std::lock_guard lock(server.seen.mu);
  EXPECT_EQ(server.seen.tcp, 3);
  // A set, so three streams from one user collapse to a single name; any other name would fail the
  // comparison.
  EXPECT_EQ(server.seen.users, (std::set<std::string>{"alice"}));
}

TEST(ShadowQuicClientServer, AWrongPasswordIsRefusedInTheHandshake) {
  TestServer server;
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  auto client = std::make_shared<Client>(TestClientOption(server.Port(), {"alice", "wrong"}));
  auto err = loop.Run([](std::shared_ptr<Client> client) -> netio::Task<std::string> {
    auto c = co_await client->DialContext(Context::Background(), Target("example.com", 443));
    // Success maps to an empty string, so a non-empty one proves that the dial failed without
    // fixing the wording.
    co_return c ? std::string() : c.error().Message();
  }(client));
  EXPECT_FALSE(err.empty());
  std::lock_guard lock(server.seen.mu);
  // The refusal must come before any request is handled, so no stream may have been counted.
  EXPECT_EQ(server.seen.tcp, 0);
}

TEST(ShadowQuicClientServer, AClosedClientDialsNoMore) {
  TestServer server;
  zelk::testing::Loop loop;
  std::atomic<int> dials{0};
  auto client = std::make_shared<Client>(TestClientOption(server.Port(), kUser, &dials));
  (void)client->Close();
  auto err = loop.Run([](std::shared_ptr<Client> client) -> netio::Task<std::string> {
    auto c = co_await client->DialContext(Context::Background(), Target("example.com", 443));
    co_return c ? std::string() : c.error().Message();
  }(client));
  EXPECT_EQ(err, "use of closed network connection");
  // GetConn checks the closed flag before it calls the dial function, hence zero dials and not one
  // failed dial.
  EXPECT_EQ(dials.load(), 0);
}

// Each mode: packets to two destinations come back from those destinations; each association
// reaches the server under a source address of its own.
TEST(ShadowQuicClientServer, UdpAssociationsInBothModes) {
  // A new server for each mode starts the counters from zero, so the totals below hold for one
  // mode alone.
  for (bool over_stream : {false, true}) {
    SCOPED_TRACE(over_stream ? "streams" : "datagrams");
    TestServer server;
    ASSERT_TRUE(server.Running());
    zelk::testing::Loop loop;
    auto option = TestClientOption(server.Port(), kUser);
    option.UDPOverStream = over_stream;
    auto client = std::make_shared<Client>(option);
    const bool ok = loop.Run([](std::shared_ptr<Client> client) -> netio::Task<bool> {
      bool all = true;
      for (int a = 0; a < 2; ++a) {
        // ListenPacket ignores its metadata, so an empty target will do; destinations are given
        // with each packet.
        auto pc = co_await client->ListenPacket(Context::Background(), Target("", 0));
        if (!pc) {
          ADD_FAILURE() << pc.error().Message();
          co_return false;
        }
        (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(8));
        // One destination is an IP address and the other a domain name, so both address forms
        // travel in the control messages and must come back unchanged.
        const netio::Addr to[] = {netio::Addr::FromIP("udp", boost::asio::ip::make_address("10.1.2.3"), 53),
                                  netio::Addr::FromFqdn("udp", "dns.example", 5353)};
        // Repeating the rounds covers both the first packet to a destination, which registers an
        // ID, and later ones that reuse it.
        for (int round = 0; round < 3; ++round) {
          for (const auto& dst : to) {
            // Sizes run from 300 to 302 bytes, well within the 2000-byte buffer, so ReadFrom never
            // truncates them.
            auto payload = Payload(300 + round, a);
            if (!co_await (*pc)->WriteTo(payload, dst)) co_return false;
            std::vector<std::byte> buf(2000);
            auto r = co_await (*pc)->ReadFrom(buf);
            if (!r) {
              ADD_FAILURE() << r.error().Message();
              co_return false;
            }
            // The source is compared as text, and only the first n bytes of the buffer belong to
            // the packet.
            all = all && r->from.String() == dst.String() &&
                  std::vector<std::byte>(buf.begin(), buf.begin() + r->n) == payload;
          }
        }
        (void)(*pc)->Close();
      }
      co_return all;
    }(client));
    EXPECT_TRUE(ok);
    std::lock_guard lock(server.seen.mu);
    // Two associations, three rounds and two destinations make 2 * 3 * 2 = 12 packets, while only
    // two source addresses appear, one for each association.
    EXPECT_EQ(server.seen.udp, 12);
    EXPECT_EQ(server.seen.udp_sources.size(), 2u);
    EXPECT_EQ(server.seen.users, (std::set<std::string>{"alice"}));
  }
}

// Raw extension requests on the client's connection, and what the server answers.
TEST(ShadowQuicClientServer, ExtensionAnswers) {
  // These rates shape the negotiation answer in the last case below.
  TestServer server([](ServerOption& o) {
    o.ReceiveBPS = 10000000;
    o.SendBPS = 5000000;
  });
  zelk::testing::Loop loop;
  auto client = std::make_shared<Client>(TestClientOption(server.Port(), kUser));
  // Only the leading bytes are compared, along with the total size: the 31-byte answer is checked
  // in its first 5 bytes, and the other 26 count only towards the length.
  struct Case {
    std::vector<std::byte> request;
    std::vector<std::byte> want_prefix;
    size_t want_size;
  };
  auto hex = [](std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(std::byte(b));
    return out;
  };
  std::vector<Case> cases = {
      {hex({0xFF, 0, 0, 0, 0, 0, 0, 0, 9}), hex({1, 0}), 2},
      {hex({0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0}), hex({0, 0, 0, 0, 0x1A}), 31},
      {hex({0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 5}), hex({1, 0}), 2},
      {hex({0xFF, 0, 0, 0, 0, 0, 0, 0, 2, 0}), hex({1, 0}), 2},
      // Brutal at 5,000,000 for a client receiving 8,000,000: flags 0 and our rate 10,000,000.
      {EncodeBrutalRequest(8000000), hex({1, 0, 0, 8, 0, 0, 0, 0, 0, 0x98, 0x96, 0x80}), 12},
  };
  // The client is shared by all cases, so a later case reuses the connection as long as it has not
  // ended.
  for (const Case& c : cases) {
    auto got = loop.Run(
        [](std::shared_ptr<Client> client, std::vector<std::byte> request) -> netio::Task<std::vector<std::byte>> {
          // A connect stream makes the connection; the extension goes on a stream of its own.
          auto first = co_await client->DialContext(Context::Background(), Target("example.com", 80));
          if (!first) co_return std::vector<std::byte>{};
          auto state = client->Current();
          auto s = co_await tuic::types::OnStrand(
              state->Live().strand,
              [](std::shared_ptr<quic::Connection> c) -> netio::Task<Result<std::shared_ptr<quic::Stream>>> {
                co_return co_await c->OpenStream(true);
              }(state->Live().conn));
          if (!s) co_return std::vector<std::byte>{};
          auto conn = NewStreamConn(state->Live(), std::move(*s));
          (void)co_await conn->Write(request);
          std::vector<std::byte> all, buf(256);
          // Collects until the server ends the stream or an error occurs, since one answer may
          // arrive in several reads.
          for (;;) {
            auto n = co_await conn->Read(buf);
            if (!n || *n == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + *n);
          }
          (void)conn->Close();
          (void)(*first)->Close();
          co_return all;
        }(client, c.request));
    // Checked before the comparison below, which reads as many bytes as the prefix has and would
    // run past a shorter answer. A failed setup returns an empty vector and stops here too.
    ASSERT_EQ(got.size(), c.want_size);
    EXPECT_TRUE(std::equal(c.want_prefix.begin(), c.want_prefix.end(), got.begin()));
  }
}

// In front of the test server: Initials of QUIC version 2 are answered with a Version
// Negotiation packet that offers version 1 alone; every other datagram is relayed both ways.
class Version1Front {
 public:
  Version1Front(zelk::testing::Loop& loop, uint16_t server) : loop_(loop) {
    // The sockets are created inside the loop because they need its executor; the constructor
    // returns only once the port is known.
    port = loop_.Run([](Version1Front* self, uint16_t server) -> netio::Task<uint16_t> {
      namespace asio = boost::asio;
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free one, so parallel test runs do not collide.
      asio::ip::udp::socket front(ex, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::udp::socket back(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // Read before the socket is moved into its wrapper.
      const uint16_t port = front.local_endpoint().port();
      self->front_ = netio::NewUdpConn(std::move(front));
      self->back_ = netio::NewUdpConn(std::move(back));
      asio::co_spawn(ex, Forward(self, netio::Addr::FromIP("udp", asio::ip::make_address("127.0.0.1"), server)),
                     asio::detached);
      asio::co_spawn(ex, Backward(self), asio::detached);
      co_return port;
    }(this, server));
  }
  // Closing both sockets makes the pending reads fail, which is how the two relay loops end. It
  // runs on the loop, where those reads are waiting.
  ~Version1Front() {
    loop_.Run([](Version1Front* self) -> netio::Task<void> {
      (void)self->front_->Close();
      (void)self->back_->Close();
      co_return;
    }(this));
  }
  uint16_t port = 0;
  std::atomic<int> refused{0};

 private:
  static netio::Task<void> Forward(Version1Front* self, netio::Addr server) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto got = co_await self->front_->ReadFrom(buf);
      if (!got) co_return;
      // The latest sender is the one Backward answers, so the relay serves one client at a time.
      self->client_ = got->from;
      const quic::wire::ByteView d(reinterpret_cast<const uint8_t*>(buf.data()), got->n);
      auto h = quic::wire::ParseHeader(d, 0);
      // Only the first packets of a version 2 attempt are intercepted; a datagram whose header
      // does not parse is relayed like the rest.
      if (h && h->type == quic::wire::PacketType::kInitial && h->version == quic::wire::kVersion2) {
        const uint32_t offered[] = {quic::wire::kVersion1};
        auto vn = quic::wire::VersionNegotiationPacket(h->dcid, h->scid, offered, 0);
        ++self->refused;
        (void)co_await self->front_->WriteTo(std::as_bytes(std::span(vn)), got->from);
        // The refused packet never reaches the server, which therefore sees nothing of that
        // attempt.
        continue;
      }
      (void)co_await self->back_->WriteTo(std::span(buf).first(got->n), server);
    }
  }
  static netio::Task<void> Backward(Version1Front* self) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto got = co_await self->back_->ReadFrom(buf);
      if (!got) co_return;
      (void)co_await self->front_->WriteTo(std::span(buf).first(got->n), self->client_);
    }
  }

  zelk::testing::Loop& loop_;
  netio::PacketConnPtr front_, back_;
  netio::Addr client_;
};

TEST(ShadowQuicClientServer, AVersionTheServerRefusesGivesWayToTheNext) {
  TestServer server;
  ASSERT_TRUE(server.Running());
  zelk::testing::Loop loop;
  Version1Front front(loop, server.Port());
  ASSERT_NE(front.port, 0);
  // Both cases start with version 2. The first can fall back to version 1 and must echo; the
  // second has nothing left to try and must report the refusal.
  struct Case {
    std::vector<uint32_t> versions;
    bool connects;
  } cases[] = {
      {{quic::wire::kVersion2, quic::wire::kVersion1}, true},
      {{quic::wire::kVersion2}, false},
  };
  for (const auto& c : cases) {
    // The front and its counter live across both cases, so each case measures from the value it
    // starts with.
    const int refused = front.refused.load();
    auto client = std::make_shared<Client>(TestClientOption(front.port, kUser, nullptr, {"h3"}, c.versions));
    auto got = loop.Run([](std::shared_ptr<Client> client) -> netio::Task<std::string> {
      auto conn = co_await client->DialContext(Context::Background(), Target("example.com", 80));
      if (!conn) co_return conn.error().Message();
      auto back = co_await Exchange(**conn, Payload(1000, 7));
      (void)(*conn)->Close();
      co_return back&&* back == Payload(1000, 7) ? "echoed" : "lost";
    }(client));
    if (c.connects) {
      EXPECT_EQ(got, "echoed");
    } else {
      EXPECT_NE(got.find("does not speak version"), std::string::npos) << got;
    }
    // At least one more, not exactly one: the client may send its Initial again before the refusal
    // arrives.
    EXPECT_GE(front.refused.load(), refused + 1);
    (void)client->Close();
  }
}

// Pins the server's choice for given settings. Sending at 5,000,000 to a client that receives
// 8,000,000 gives 5,000,000, and sending at 9,000,000 to the same client gives 8,000,000, the
// smaller value each time. When client bandwidth is ignored, the outcome is a failure or BBR but
// not a rate.
TEST(ShadowQuicServer, BrutalChoices) {
  struct Case {
    uint64_t receive, send;
    bool ignore;
    uint64_t client;
    bool fails;
    std::optional<uint64_t> rate;  // nullopt: BBR
  };
  const std::vector<Case> cases = {
      {0, 0, false, 0, false, std::nullopt},        {10000000, 5000000, false, 8000000, false, 5000000},
      {10000000, 0, true, 0, true, std::nullopt},   {0, 0, true, 8000000, false, std::nullopt},
      {0, 9000000, false, 8000000, false, 8000000},
  };
  for (const Case& c : cases) {
    ServerOption o;
    o.ReceiveBPS = c.receive;
    o.SendBPS = c.send;
    o.IgnoreClientBandwidth = c.ignore;
    auto r = BrutalChoice(o, c.client);
    ASSERT_EQ(!r, c.fails);
    // The rate is compared only on success, because a failed result holds no value to read.
    if (r) EXPECT_EQ(*r, c.rate);
  }
}

// Covers an answer without a bound, an answer below our own rate, and no upload rate of our own,
// which gives 0 even though the server named one.
TEST(ShadowQuicClient, NegotiatedSendRates) {
  EXPECT_EQ(NegotiatedSendRate(50000000, {0, 0}), 50000000u);
  EXPECT_EQ(NegotiatedSendRate(50000000, {20000000, 0}), 20000000u);
  EXPECT_EQ(NegotiatedSendRate(0, {20000000, 0}), 0u);  // BBR
}

}  // namespace
}  // namespace zelk::shadowquic
