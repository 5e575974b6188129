// Error correction against kcptun-server: a relay between our client and the server drops
// every packet that carries data segment number 20 of either side, first sending and every
// retransmission alike, so that segment can only arrive rebuilt from its group's parity
// packets: ours rebuilt by kcptun, kcptun's rebuilt by us.
#include <gtest/gtest.h>

#include <optional>

#include "kernel/common/testing/run_task.h"
#include "kernel/transport/kcp/fec.h"
#include "kernel/transport/kcp/segment.h"
#include "kernel/transport/kcptun/test_support.h"

namespace zelk::kcptun {
namespace {

using namespace testing;  // NOLINT: test helpers

constexpr uint32_t kLostSn = 20;
// Cipher "none": a 16-byte nonce and a CRC in front of the FEC header.
constexpr size_t kCipherHeader = 20;

bool CarriesLostSegment(std::span<const std::byte> p) {
  if (p.size() < kCipherHeader + kcp::kFecHeaderSizePlus2) return false;
  auto fec = p.subspan(kCipherHeader);
  if (kcp::LoadLe16(fec.data() + 4) != kcp::kFecTypeData) return false;
  kcp::SegmentReader reader(fec.subspan(kcp::kFecHeaderSizePlus2));
  kcp::Segment s;
  for (;;) {
    auto more = reader.Next(s);
    if (!more || !*more) return false;
    if (s.header.cmd == kcp::kPush && s.header.sn == kLostSn) return true;
  }
}

struct Relay {
  netio::PacketConnPtr front, back;
  netio::Addr server;
  std::optional<netio::Addr> client;
  int dropped_up = 0, dropped_down = 0;
};

netio::Task<void> Up(std::shared_ptr<Relay> r) {
  std::vector<std::byte> buf(2048);
  for (;;) {
    auto n = co_await r->front->ReadFrom(buf);
    if (!n) co_return;
    r->client = n->from;
    auto p = std::span(buf).first(n->n);
    if (CarriesLostSegment(p)) {
      ++r->dropped_up;
      continue;
    }
    (void)co_await r->back->WriteTo(p, r->server);
  }
}

netio::Task<void> Down(std::shared_ptr<Relay> r) {
  std::vector<std::byte> buf(2048);
  for (;;) {
    auto n = co_await r->back->ReadFrom(buf);
    if (!n) co_return;
    auto p = std::span(buf).first(n->n);
    if (CarriesLostSegment(p)) {
      ++r->dropped_down;
      continue;
    }
    if (r->client) (void)co_await r->front->WriteTo(p, *r->client);
  }
}

TEST(FecPeer, LostSegmentsRebuiltFromParityBothWays) {
  if (!zelk::testing::HaveProgram(kKcptunServer)) GTEST_SKIP() << "kcptun is not installed";
  Config config;
  config.Crypt = "none";
  config.NoComp = true;
  config.FillDefaults();
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto echo = netio::ListenTCP(ex, Loopback("tcp", 0));
    CO_ASSERT_TRUE(echo.has_value());
    asio::co_spawn(ex, EchoServer(*echo), asio::detached);
    // Stopped before the task ends, which closes its connections to the echo server.
    std::optional<zelk::testing::PeerProcess> server;
    int port = co_await StartServerPeer(server, config, (*echo)->LocalAddr());
    CO_ASSERT_TRUE(port != 0);

    auto lo = asio::ip::make_address("127.0.0.1");
    auto relay = std::make_shared<Relay>();
    relay->front = netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0}));
    relay->back = netio::NewUdpConn(asio::ip::udp::socket(ex, {lo, 0}));
    relay->server = Loopback("udp", port);
    asio::co_spawn(ex, Up(relay), asio::detached);
    asio::co_spawn(ex, Down(relay), asio::detached);

    auto client = NewClient(config);
    auto s = co_await client->OpenStream(Context::Background(), DialUdp(relay->front->LocalAddr().port));
    CO_ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(co_await RoundTrip(**s, 200000));
    EXPECT_GT(relay->dropped_up, 0);
    EXPECT_GT(relay->dropped_down, 0);
    (void)(*s)->Close();
    (void)client->Close();
    server.reset();
    (void)relay->front->Close();
    (void)relay->back->Close();
    (void)(*echo)->Close();
  });
}

}  // namespace
}  // namespace zelk::kcptun
