// Our version 4 client against our server, which serves both versions on one port: relays
// answered with Response (checked at once or at the first read), UDP in both relay modes
// without fragments, and the refusals (a wrong token, a relay the server's owner refused).
#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tuic/test_peer.h"
#include "kernel/transport/tuic/v4/client.h"
#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic {
namespace {

using zelk::testing::RunTask;
using namespace zelk::tuic::testing;
namespace qt = zelk::quic::testing;

netio::Task<Result<std::shared_ptr<quic::Connection>>> V4DialTo(tls::testing::TestPki* pki, uint16_t port) {
  quic::Config config;
  // Has to hold a whole Packet command and not just the payload: 1200 bytes for "dns.test" become
  // 1220 with 8 bytes of command fields and 12 of address.
  config.max_datagram_frame_size = 1400;
  co_return co_await qt::DialLocal(*pki, port, config);
}

// The client gets the hash of the token text, as the server's list holds hashes too. The relay
// size of 1200 set here is the limit that the UDP test probes from both sides.
std::shared_ptr<v4::Client> NewClient(TuicServerThread& st, bool udp, types::UdpRelayMode mode,
                                      std::string token = kToken, bool fast_open = false) {
  auto o = std::make_shared<v4::ClientOption>();
  o->Token = v4::GenTKN(token);
  o->UdpRelayMode = mode;
  o->FastOpen = fast_open;
  o->MaxUdpRelayPacketSize = 1200;
  // The client is given a function to dial with, not a connection. The function keeps a pointer
  // into st, so st must outlive the client; the tests declare st first and reset the client inside
  // the task.
  return v4::Client::New(o, udp, [pki = &st.pki, port = st.port](Context) { return V4DialTo(pki, port); });
}

// Only the host name is set, never DstIP, so the target travels as a name and the server records
// it as "echo.test:7".
api::MetadataPtr V4Dest(const std::string& host, uint16_t port) {
  auto m = std::make_shared<api::Metadata>();
  m->Host = host;
  m->DstPort = port;
  return m;
}

TEST(TuicV4ClientServer, RelaysAreAnsweredAndCarryBytes) {
  for (bool fast_open : {false, true}) {
    SCOPED_TRACE(fast_open);
    TuicServerThread st;
    auto client = NewClient(st, false, types::UdpRelayMode::Datagram, kToken, fast_open);
    RunTask([&]() -> netio::Task<void> {
      auto c = co_await client->DialContext(Context::Background(), V4Dest("echo.test", 7));
      if (!c) ADD_FAILURE() << c.error().Message();
      // GoogleTest's own ASSERT macros leave with a plain return, which a coroutine does not
      // allow, hence the CO_ forms. The error text is added before, while the result is at hand.
      CO_ASSERT_TRUE(c.has_value());
      const auto data = v5::testing::Text("hello over version 4");
      CO_ASSERT_TRUE((co_await (*c)->Write(data)).has_value());
      std::vector<std::byte> back(data.size());
      size_t got = 0;
      // A stream may hand back the echo in pieces, so reading goes on until the full length is
      // there.
      while (got < back.size()) {
        auto n = co_await (*c)->Read(std::span(back).subspan(got));
        if (!n) ADD_FAILURE() << n.error().Message();
        CO_ASSERT_TRUE(n.has_value());
        got += *n;
      }
      EXPECT_EQ(back, data);
      (void)(*c)->Close();
      client.reset();
    });
    // The server side fills this record too, so it is read under its mutex.
    std::lock_guard lock(st.seen.mu);
    // Comparing the whole vector also proves that the relay was handed over exactly once.
    EXPECT_EQ(st.seen.tcp_targets, std::vector<std::string>{"echo.test:7"});
    EXPECT_EQ(st.seen.users, std::vector<std::string>{""});  // version 4 names no user
  }
}

// The owner refused the relay: Response 0xFF, "connect failed" at once, or at the first read
// (and every later one) with fast open.
TEST(TuicV4ClientServer, ARefusedRelayFailsWithConnectFailed) {
  for (bool fast_open : {false, true}) {
    SCOPED_TRACE(fast_open);
    TuicServerThread st;
    auto client = NewClient(st, false, types::UdpRelayMode::Datagram, kToken, fast_open);
    RunTask([&]() -> netio::Task<void> {
      auto c = co_await client->DialContext(Context::Background(), V4Dest("refused.test", 7));
      // Without fast open the dial itself waits for the Response and fails. With it the dial
      // succeeds before the answer is known, so the refusal can only show up in Read.
      if (!fast_open) {
        CO_ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().Message(), "connect failed");
      } else {
        CO_ASSERT_TRUE(c.has_value());
        std::vector<std::byte> buf(8);
        for (int i = 0; i < 2; ++i) {
          auto r = co_await (*c)->Read(buf);
          CO_ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().Message(), "connect failed");
        }
      }
      client.reset();
    });
  }
}

TEST(TuicV4ClientServer, UdpInBothRelayModesWithoutFragments) {
  for (auto mode : {types::UdpRelayMode::Datagram, types::UdpRelayMode::Stream}) {
    SCOPED_TRACE(int(mode));
    TuicServerThread st;
    auto client = NewClient(st, true, mode);
    RunTask([&]() -> netio::Task<void> {
      auto pc = co_await client->ListenPacket(Context::Background(), V4Dest("dns.test", 53));
      CO_ASSERT_TRUE(pc.has_value());
      // The cast gives access to ReadPacket, which returns the address and the payload together
      // and needs no buffer size.
      auto* v4pc = dynamic_cast<v4::QuicStreamPacketConn*>(pc->get());
      const auto to = netio::Addr::FromFqdn("udp", "dns.test", 53);
      // The smallest payload here and the largest allowed: WriteTo refuses only sizes above the
      // limit, so 1200 itself must pass. The fill bytes differ, 0x01 and 0xB0 (1200 is 0x4B0), so
      // one reply cannot pass for the other.
      for (size_t size : {size_t(1), size_t(1200)}) {
        std::vector<std::byte> data(size, std::byte(size & 0xFF));
        auto w = co_await (*pc)->WriteTo(data, to);
        if (!w) ADD_FAILURE() << w.error().Message();
        CO_ASSERT_TRUE(w.has_value());
        auto p = co_await v4pc->ReadPacket();
        CO_ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->DATA, data);
        EXPECT_EQ(p->ADDR.String(), "dns.test:53");
      }
      // One byte over the relay size, which is checked in datagram mode only.
      std::vector<std::byte> big(1201);
      auto refused = co_await (*pc)->WriteTo(big, to);
      if (mode == types::UdpRelayMode::Datagram) {
        CO_ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().Message(), "quic: datagram too large: the path takes 1200 bytes");
      } else {
        EXPECT_TRUE(refused.has_value());  // a stream takes any size
        // The echo is taken out so that the server has surely seen this third packet before its
        // record is counted below.
        EXPECT_TRUE((co_await v4pc->ReadPacket()).has_value());
      }
      (void)(*pc)->Close();
      client.reset();
    });
    std::lock_guard lock(st.seen.mu);
    // In datagram mode the sizes 1 and 1200 arrive and the refused 1201 never leaves the client;
    // in stream mode all three arrive.
    EXPECT_EQ(st.seen.udp_sizes.size(), mode == types::UdpRelayMode::Datagram ? 2u : 3u);
    // Every packet of the one association must reach the server's owner with the same source.
    for (const auto& s : st.seen.udp_sources) EXPECT_EQ(s, st.seen.udp_sources[0]);
  }
}

TEST(TuicV4ClientServer, AWrongTokenClosesTheConnection) {
  TuicServerThread st;
  auto client = NewClient(st, false, types::UdpRelayMode::Datagram, "not-the-token");
  RunTask([&]() -> netio::Task<void> {
    auto c = co_await client->DialContext(Context::Background(), V4Dest("echo.test", 7));
    CO_ASSERT_FALSE(c.has_value());
    // Fast open is off, so the dial is still waiting for a Response when the server closes the
    // connection, and it reports the code and reason of that close.
    EXPECT_EQ(c.error().Message(), "quic: peer closed with application error 0xfffffff1: AuthenticationFailed");
    client.reset();
  });
  std::lock_guard lock(st.seen.mu);
  // The server's handler waits for the verdict on the token before it hands a relay over, so no
  // target may have been recorded.
  EXPECT_TRUE(st.seen.tcp_targets.empty());
}

}  // namespace
}  // namespace zelk::tuic
