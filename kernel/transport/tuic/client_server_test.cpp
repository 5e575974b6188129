// Our version 5 client against our server: TCP relays and UDP associations in both relay
// modes, fragments when a payload is larger than the relay size or than the path takes, the
// stream limit, and the refusals (wrong password, unknown user, no authentication at all).
#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tuic/test_peer.h"
#include "kernel/transport/tuic/v5/client.h"
#include "kernel/transport/tuic/v5/packet_conn.h"
#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic {
namespace {

using zelk::testing::RunTask;
using namespace zelk::tuic::testing;
namespace qt = zelk::quic::testing;

// A coroutine of its own, so that config is copied into its frame and does not depend on the
// captures of the dial function once suspended. pki is only a pointer and must outlive the dial.
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialTo(tls::testing::TestPki* pki, uint16_t port,
                                                              quic::Config config) {
  co_return co_await qt::DialLocal(*pki, port, config);
}

// The returned function points into st, so the server must outlive the client; the tests declare
// it first for that.
types::DialFunc Dialer(TuicServerThread& st, uint64_t datagram_frames = 1400) {
  quic::Config config;
  // This is what the client's end agrees to receive; the server's limit is set apart, through
  // ServerOption.
  config.max_datagram_frame_size = datagram_frames;
  return [pki = &st.pki, port = st.port, config](Context) { return DialTo(pki, port, config); };
}

std::shared_ptr<v5::ClientOption> Option(types::UdpRelayMode mode, std::string password = kPassword) {
  auto o = std::make_shared<v5::ClientOption>();
  o->Uuid = kUser;
  o->Password = std::move(password);
  o->UdpRelayMode = mode;
  // High enough that only the test lowering it to 3 meets the limit.
  o->MaxOpenStreams = 10;
  return o;
}

api::MetadataPtr To(const std::string& host, uint16_t port, api::NetWork net = api::NetWork::TCP) {
  auto m = std::make_shared<api::Metadata>();
  m->NetWork = net;
  m->Host = host;
  m->DstPort = port;
  return m;
}

// Takes n bytes starting at offset seed: Bytes(10, 3) asks for 13 test bytes and returns those at
// 3 to 12.
std::vector<std::byte> Bytes(size_t n, uint8_t seed) {
  auto v = qt::TestBytes(n + seed);
  std::vector<std::byte> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = std::byte(v[i + seed]);
  return out;
}

// One Read may bring only part of the data, so it loops until n bytes are there; an error before
// that fails the whole read, and bytes beyond n stay unread.
netio::Task<Result<std::vector<std::byte>>> ReadExactly(netio::Conn& c, size_t n) {
  std::vector<std::byte> out(n);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c.Read(std::span(out).subspan(got));
    if (!r) co_return Fail(r.error());
    got += *r;
  }
  co_return out;
}

TEST(TuicClientServer, TcpRelaysCarryBytesBothWaysAndNameTheUser) {
  TuicServerThread st;
  auto client = v5::Client::New(Option(types::UdpRelayMode::Datagram), false, Dialer(st));
  RunTask([&]() -> netio::Task<void> {
    int64_t open = 0;
    // One target is a name and the other an IP literal, and both must reach the server as
    // host:port text. The sizes are 1 MiB, which has to be gathered from many reads, and 10 bytes.
    for (auto [host, size] : {std::pair<std::string, size_t>{"echo.test", 1 << 20}, {"10.1.2.3", 10}}) {
      auto c = co_await client->DialContext(Context::Background(), To(host, 7));
      if (!c) ADD_FAILURE() << c.error().Message();
      // gtest's own ASSERT macros use a plain return, which a coroutine cannot contain, hence the
      // CO_ variants. The ADD_FAILURE before it puts the error's text in the report.
      CO_ASSERT_TRUE(c.has_value());
      auto data = Bytes(size, 3);
      CO_ASSERT_TRUE((co_await (*c)->Write(data)).has_value());
      auto back = co_await ReadExactly(**c, data.size());
      if (!back) ADD_FAILURE() << back.error().Message();
      CO_ASSERT_TRUE(back.has_value());
      EXPECT_TRUE(*back == data);
      // A closed relay counts for a while longer.
      EXPECT_EQ(client->OpenStreams(), ++open);
      (void)(*c)->Close();
    }
    // Released inside the task, so the client is torn down while its executor is still being run.
    client.reset();
  });
  // The record is shared with the server side, so it is read under its mutex. The relays ran one
  // after the other, which fixes the order of the entries.
  std::lock_guard lock(st.seen.mu);
  EXPECT_EQ(st.seen.tcp_targets, (std::vector<std::string>{"echo.test:7", "10.1.2.3:7"}));
  EXPECT_EQ(st.seen.users, (std::vector<std::string>{kUserText, kUserText}));
}

// Whole packets and fragmented ones, each way, by datagram and by stream.
TEST(TuicClientServer, UdpAssociationsInBothRelayModes) {
  for (auto mode : {types::UdpRelayMode::Datagram, types::UdpRelayMode::Stream}) {
    SCOPED_TRACE(int(mode));
    // A fresh server for each mode, so the exact lists checked below hold this mode's packets
    // only.
    TuicServerThread st;
    // The second argument is true in the tests that call ListenPacket and false in those that only
    // dial.
    auto client = v5::Client::New(Option(mode), true, Dialer(st));
    RunTask([&]() -> netio::Task<void> {
      auto pc = co_await client->ListenPacket(Context::Background(), To("dns.test", 53, api::NetWork::UDP));
      CO_ASSERT_TRUE(pc.has_value());
      // The cast reaches ReadPacket, which returns the whole payload whatever its length; ReadFrom
      // gets its own try below with a short buffer.
      auto* tuic_pc = dynamic_cast<v5::QuicStreamPacketConn*>(pc->get());
      CO_ASSERT_TRUE(tuic_pc != nullptr);
      const auto to = netio::Addr::FromFqdn("udp", "dns.test", 53);
      // The client takes datagram frames of at most 1400 bytes, so in datagram mode the echo of
      // 3000 bytes needs at least 3 of them and that of 20000 at least 15.
      for (size_t size : {size_t(100), size_t(1170), size_t(1171), size_t(3000), size_t(20000)}) {
        auto data = Bytes(size, 7);
        auto w = co_await (*pc)->WriteTo(data, to);
        if (!w) ADD_FAILURE() << w.error().Message();
        CO_ASSERT_TRUE(w.has_value());
        EXPECT_EQ(*w, size);
        auto p = co_await tuic_pc->ReadPacket();
        CO_ASSERT_TRUE(p.has_value());
        EXPECT_TRUE(p->DATA == data) << size;
        EXPECT_EQ(p->ADDR.String(), "dns.test:53");
      }
      // A reader's buffer shorter than the payload gets its head; the rest is gone.
      auto data = Bytes(300, 1);
      CO_ASSERT_TRUE(
          (co_await (*pc)->WriteTo(data, netio::Addr::FromIP("udp", *netio::ParseIP("10.0.0.9"), 5353))).has_value());
      std::vector<std::byte> small(100);
      auto r = co_await (*pc)->ReadFrom(small);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->n, 100u);
      EXPECT_EQ(r->from.String(), "10.0.0.9:5353");
      EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
      (void)(*pc)->Close();
      // A write after Close must report failure and send nothing: data is 300 bytes long here, and
      // the server's list below holds a single 300.
      EXPECT_FALSE((co_await (*pc)->WriteTo(data, to)).has_value());
      client.reset();
    });
    std::lock_guard lock(st.seen.mu);
    // One entry per packet, not per fragment, which shows that the server handled reassembled
    // payloads.
    EXPECT_EQ(st.seen.udp_sizes, (std::vector<size_t>{100, 1170, 1171, 3000, 20000, 300}));
    ASSERT_EQ(st.seen.udp_sources.size(), 6u);
    // One source per association, named after the connection and the association id.
    for (const auto& s : st.seen.udp_sources) EXPECT_EQ(s, st.seen.udp_sources[0]);
    EXPECT_TRUE(st.seen.udp_sources[0].starts_with("tuic-")) << st.seen.udp_sources[0];
  }
}

// Both ends take datagram frames of 600 bytes only: a packet of the relay size does not fit
// one, and goes again in fragments of what the path takes, each way.
TEST(TuicClientServer, APacketLargerThanThePathTakesIsFragmentedAtThePathsSize) {
  // Each end announces what it will receive, so both must be set to 600 to narrow both directions.
  TuicServerThread st([](ServerOption& o) { o.QuicConfig.max_datagram_frame_size = 600; });
  auto client = v5::Client::New(Option(types::UdpRelayMode::Datagram), true, Dialer(st, 600));
  RunTask([&]() -> netio::Task<void> {
    auto pc = co_await client->ListenPacket(Context::Background(), To("dns.test", 53, api::NetWork::UDP));
    CO_ASSERT_TRUE(pc.has_value());
    auto* tuic_pc = dynamic_cast<v5::QuicStreamPacketConn*>(pc->get());
    const auto to = netio::Addr::FromFqdn("udp", "dns.test", 53);
    // Only 500 can fit one frame of 600 bytes; 1000 and 1170 need at least two, and 5000 at least
    // nine.
    for (size_t size : {size_t(500), size_t(1000), size_t(1170), size_t(5000)}) {
      auto data = Bytes(size, 9);
      auto w = co_await (*pc)->WriteTo(data, to);
      if (!w) ADD_FAILURE() << w.error().Message();
      CO_ASSERT_TRUE(w.has_value());
      auto p = co_await tuic_pc->ReadPacket();
      CO_ASSERT_TRUE(p.has_value());
      EXPECT_TRUE(p->DATA == data) << size;
    }
    // One byte more than a 16-bit length can express, so the write is refused outright instead of
    // being split.
    std::vector<std::byte> too_big(65536);
    auto refused = co_await (*pc)->WriteTo(too_big, to);
    CO_ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(), "quic: datagram too large: the path takes 65535 bytes");
    client.reset();
  });
  std::lock_guard lock(st.seen.mu);
  // The refused packet is absent: nothing of it was delivered at the server.
  EXPECT_EQ(st.seen.udp_sizes, (std::vector<size_t>{500, 1000, 1170, 5000}));
}

TEST(TuicClientServer, TheStreamLimitRefusesTheLastOne) {
  TuicServerThread st;
  auto option = Option(types::UdpRelayMode::Datagram);
  option->MaxOpenStreams = 3;
  auto client = v5::Client::New(option, false, Dialer(st));
  RunTask([&]() -> netio::Task<void> {
    auto a = co_await client->DialContext(Context::Background(), To("echo.test", 1));
    auto b = co_await client->DialContext(Context::Background(), To("echo.test", 2));
    CO_ASSERT_TRUE(a.has_value() && b.has_value());
    auto c = co_await client->DialContext(Context::Background(), To("echo.test", 3));
    // With a limit of 3 only two relays open; the third dial is already refused.
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "tuic: too many open streams");
    EXPECT_TRUE(types::IsTooManyOpenStreams(c.error()));
    // The refused dial must not stay in the count.
    EXPECT_EQ(client->OpenStreams(), 2);
    // A closed relay counts for a while longer.
    (void)(*a)->Close();
    EXPECT_EQ(client->OpenStreams(), 2);
    client.reset();
  });
}

// The refusals: the relay's first read sees the server's close with its code and reason.
TEST(TuicClientServer, WrongCredentialsAndNoAuthenticationCloseTheConnection) {
  struct Case {
    const char* name;
    std::string password;
    bool other_user;
    bool skip_auth;
    // The full text expected from the failed read; its code separates wrong credentials (ending in
    // f1) from none sent in time (ending in f2).
    std::string reason;
  } cases[] = {
      {"wrong password", "not-the-password", false, false,
       "quic: peer closed with application error 0xfffffff1: AuthenticationFailed"},
      {"unknown user", kPassword, true, false,
       "quic: peer closed with application error 0xfffffff1: AuthenticationFailed"},
      {"no authentication", kPassword, false, true,
       "quic: peer closed with application error 0xfffffff2: AuthenticationTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case of the time-out waits it out; a refused authentication must arrive well
    // within it, or a busy machine reads a time-out there instead.
    TuicServerThread st([&](ServerOption& o) {
      if (c.skip_auth) o.AuthenticationTimeout = std::chrono::milliseconds(300);
    });
    RunTask([&]() -> netio::Task<void> {
      if (c.skip_auth) {
        // A bare QUIC connection that asks for a relay and never authenticates.
        quic::Config config;
        config.max_datagram_frame_size = 1400;
        // Dialled without v5::Client, which would authenticate by itself.
        auto conn = co_await qt::DialLocal(st.pki, st.port, config);
        CO_ASSERT_TRUE(conn.has_value());
        auto s = co_await (*conn)->OpenStream(true);
        CO_ASSERT_TRUE(s.has_value());
        std::vector<std::byte> head;
        v5::Connect{v5::testing::Domain("echo.test", 7)}.WriteTo(head);
        CO_ASSERT_TRUE((co_await (*s)->Write(head)).has_value());
        std::vector<std::byte> buf(16);
        // Nothing is relayed on this stream, so the read waits until the server's 300 ms run out
        // and its close arrives.
        auto r = co_await (*s)->Read(buf);
        CO_ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), c.reason);
        co_return;
      }
      auto option = Option(types::UdpRelayMode::Datagram, c.password);
      // Changes only the last byte of the UUID; the password stays the right one, so the user
      // alone is at fault.
      if (c.other_user) option->Uuid[15] = std::byte(0x56);
      auto client = v5::Client::New(option, false, Dialer(st));
      auto conn = co_await client->DialContext(Context::Background(), To("echo.test", 7));
      // The dial succeeds even with bad credentials, because the client does not wait for the
      // server's verdict; the refusal shows at the first read.
      CO_ASSERT_TRUE(conn.has_value());
      // The server's close may arrive before or after the write, so the write's result is ignored
      // and the read has to report the reason.
      std::vector<std::byte> buf(16);
      (void)co_await (*conn)->Write(buf);
      auto r = co_await (*conn)->Read(buf);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.reason);
    });
    std::lock_guard lock(st.seen.mu);
    // No relay was recorded in any case, even in the third, where a complete request was sent
    // before the time-out.
    EXPECT_TRUE(st.seen.tcp_targets.empty());
  }
}

}  // namespace
}  // namespace zelk::tuic
