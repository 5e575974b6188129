// DialQuic through the kernel's dialer to our QUIC server on loopback, with a packet dialer
// that hands out real UDP sockets and records what the QUIC layer does with them.
#include "kernel/transport/tuic/common/dial_quic.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::tuic::common {
namespace {

using zelk::testing::RunTask;
namespace asio = boost::asio;
namespace qt = zelk::quic::testing;

// A UDP socket that remembers the first datagram written and whether it was closed.
class RecordingPacketConn final : public netio::PacketConn {
 public:
  explicit RecordingPacketConn(netio::PacketConnPtr inner) : inner_(std::move(inner)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override { return inner_->ReadFrom(p); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override {
    // Only the first datagram is kept, for the test that reads its header. It is copied because
    // `p` merely views the sender's buffer.
    if (first.empty()) {
      auto* b = reinterpret_cast<const uint8_t*>(p.data());
      first.assign(b, b + p.size());
    }
    return inner_->WriteTo(p, to);
  }
  Result<void> Close() override {
    // Set before the inner close and whatever its result, so it records that somebody asked for
    // the close, not that it succeeded.
    closed = true;
    return inner_->Close();
  }
  netio::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  std::vector<uint8_t> first;
  bool closed = false;

 private:
  netio::PacketConnPtr inner_;
};

// The kernel dialer's sockets, recorded; or a fixed error for every ListenPacket.
class TestPacketDialer final : public PacketDialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string, std::string) override {
    co_return Fail(Error("no streams here", ErrorKind::kUnsupported));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort remote) override {
    // Recorded before the failure check, so a refused call counts as an attempt too.
    remotes.push_back(remote);
    if (fail) co_return Fail(*fail);
    auto pc = co_await dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
    if (!pc) co_return Fail(pc.error());
    // The caller and `sockets` share one object. A test can therefore compare pointers with what
    // DialQuic returns, and can still read `first` and `closed` after a failed dial has dropped
    // its own reference.
    auto rec = std::make_shared<RecordingPacketConn>(*pc);
    sockets.push_back(rec);
    co_return rec;
  }

  std::optional<Error> fail;
  std::vector<api::AddrPort> remotes;
  std::vector<std::shared_ptr<RecordingPacketConn>> sockets;
};

// Offers a single application protocol, the one the first test expects to read back as negotiated.
std::shared_ptr<ca::TLSConfig> ClientTls(tls::testing::TestPki& pki) {
  auto tls = pki.Config("example.test");
  tls->NextProtos = {"h3"};
  return tls;
}

TEST(DialQuic, DialsThroughThePacketDialerWithTheChosenConnectionIdLength) {
  tls::testing::TestPki pki;
  qt::ServerThread st;
  // The server echoes one stream, but only after reading it to its end, so the client has to close
  // its writing side before any answer comes. The second AcceptStream keeps this coroutine and its
  // reference to the connection waiting; as the client opens no second stream, the wait lasts
  // until the connection ends.
  qt::StartServer(st, qt::ServerTls(pki), [](std::shared_ptr<quic::Connection> conn) -> netio::Task<void> {
    auto s = co_await conn->AcceptStream(true);
    if (!s) co_return;
    auto all = co_await qt::ReadAll(**s);
    if (all) (void)co_await (*s)->Write(std::as_bytes(std::span(*all)));
    (void)(*s)->CloseWrite();
    (void)co_await conn->AcceptStream(true);
  });
  // 0 checks that the length in the configuration is left alone, since DialQuic copies only a
  // nonzero option over it. 4 and 20 must replace it; 20 is the longest connection ID that QUIC
  // version 1 allows.
  for (size_t cid_len : {size_t{0}, size_t{4}, size_t{20}}) {
    SCOPED_TRACE(cid_len);
    RunTask([&]() -> netio::Task<void> {
      auto pd = std::make_shared<TestPacketDialer>();
      auto dialed = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(st.port), {}, pd,
                                      ClientTls(pki), {}, {.ConnectionIDLength = cid_len});
      if (!dialed) ADD_FAILURE() << dialed.error().Message();
      CO_ASSERT_TRUE(dialed.has_value());
      CO_ASSERT_EQ(pd->sockets.size(), 1u);
      // The same object, not just an equal address: the socket travels inside the QuicNetConn
      // through the dialer and is taken out again by DialQuic.
      EXPECT_EQ(dialed->pc, pd->sockets[0]);
      CO_ASSERT_EQ(pd->remotes.size(), 1u);
      EXPECT_EQ(api::IPString(pd->remotes[0].Addr), "127.0.0.1");
      EXPECT_EQ(pd->remotes[0].Port, st.port);
      EXPECT_EQ(dialed->conn->TlsState().negotiated_protocol, "h3");
      // The client's first Initial: its source connection ID has the length asked for
      // (byte 5 is the destination ID's length, RFC 9000 section 17.2).
      const auto& first = pd->sockets[0]->first;
      CO_ASSERT_TRUE(first.size() > 7u);
      // The destination ID starts at byte 6, after one flag byte, four version bytes and its own
      // length byte, so the source ID's length follows at 6 + first[5]. With a destination ID of 8
      // bytes, for example, that is byte 14.
      EXPECT_EQ(first[6 + first[5]], cid_len ? cid_len : quic::Config{}.connection_id_length);
      auto s = co_await dialed->conn->OpenStream(true);
      CO_ASSERT_TRUE(s.has_value());
      const auto payload = qt::TestBytes(100000);
      // Writing everything before the first read does not stall on unread echo data, because the
      // server sends nothing back until CloseWrite has shown it the end of the stream.
      CO_ASSERT_TRUE((co_await (*s)->Write(std::as_bytes(std::span(payload)))).has_value());
      CO_ASSERT_TRUE((*s)->CloseWrite().has_value());
      auto echoed = co_await qt::ReadAll(**s);
      CO_ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(*echoed, payload);
      EXPECT_TRUE(dialed->conn->CloseWithError(0, ""));
    });
  }
}

TEST(DialQuic, FailuresComeBackUnchangedAndCloseTheSocket) {
  tls::testing::TestPki pki;
  RunTask([&]() -> netio::Task<void> {
    // ListenPacket's own error.
    auto refusing = std::make_shared<TestPacketDialer>();
    // With `fail` set no socket is ever made, so nothing is sent to the port dialled below.
    refusing->fail = Error("no sockets today");
    auto r = co_await DialQuic(Context::Background(), "127.0.0.1:443", {}, refusing, ClientTls(pki), {});
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Message().find("no sockets today"), std::string::npos) << r.error().Message();

    // Nobody answers: the handshake times out and the attempt's socket is closed.
    auto pd = std::make_shared<TestPacketDialer>();
    quic::Config config;
    // The background context has no end of its own, so this case leaves it to the handshake limit
    // to stop the dial, and a short one keeps the test quick.
    config.handshake_timeout = std::chrono::milliseconds(300);
    auto t = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(qt::FreeUdpPort()), {}, pd,
                               ClientTls(pki), config);
    CO_ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().IsTimeout() || t.error().Message().find("time") != std::string::npos) << t.error().Message();
    CO_ASSERT_EQ(pd->sockets.size(), 1u);
    EXPECT_TRUE(pd->sockets[0]->closed);
    // A datagram did leave, so the failure came from waiting for an answer and not from a refusal
    // before the handshake began.
    EXPECT_FALSE(pd->sockets[0]->first.empty());

    // The context ends long before the handshake timeout: the dial ends with it.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto pd2 = std::make_shared<TestPacketDialer>();
    // A hundred times the context's 200 ms, so that the two possible ends of the dial cannot be
    // confused.
    config.handshake_timeout = std::chrono::milliseconds(20000);
    const auto start = std::chrono::steady_clock::now();
    auto c = co_await DialQuic(ctx, "127.0.0.1:" + std::to_string(qt::FreeUdpPort()), {}, pd2, ClientTls(pki), config);
    const auto took = std::chrono::steady_clock::now() - start;
    CO_ASSERT_FALSE(c.has_value());
    // When the context is done, DialOne returns the context's error in place of the one the closed
    // socket caused in the handshake; that is why the kind is a deadline and not a closed
    // connection.
    EXPECT_TRUE(c.error().Is(ErrorKind::kDeadlineExceeded)) << c.error().Message();
    // Generous for a slow machine, yet far below the 20 s handshake limit.
    EXPECT_LT(took, std::chrono::seconds(3));
    CO_ASSERT_EQ(pd2->sockets.size(), 1u);
    EXPECT_TRUE(pd2->sockets[0]->closed);
  });
}

TEST(DialQuic, ControllerChosenByNameAfterTheDial) {
  tls::testing::TestPki pki;
  qt::ServerThread st;
  qt::StartServer(st, qt::ServerTls(pki), [](std::shared_ptr<quic::Connection> conn) -> netio::Task<void> {
    (void)co_await conn->AcceptStream(true);
  });
  RunTask([&]() -> netio::Task<void> {
    auto pd = std::make_shared<TestPacketDialer>();
    quic::Config config;
    config.initial_packet_size = 1350;
    auto dialed = co_await DialQuic(Context::Background(), "127.0.0.1:" + std::to_string(st.port), {}, pd,
                                    ClientTls(pki), config);
    CO_ASSERT_TRUE(dialed.has_value());
    quic::congestion::SetCongestionController(*dialed->conn, "bbr", 0, "");
    // The window is in bytes and follows the packet size configured above: 32 packets of 1350
    // bytes make 43200. The 0 passed as the window leaves the controller at its initial value,
    // which is what is compared here.
    EXPECT_EQ(dialed->conn->GetStats().congestion_window, 32u * 1350u);
    EXPECT_TRUE(dialed->conn->CloseWithError(0, ""));
  });
}

}  // namespace
}  // namespace zelk::tuic::common
