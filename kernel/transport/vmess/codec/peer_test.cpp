// Against v2ray 4.34: our client through its VMess inbound (AEAD and alter-id users) to a TCP
// echo and a UDP echo run by the test, for every security, plain UDP and XUDP.
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::vmess::codec {
namespace {

// Port 0 asks the system for a free port, as the TCP echo listener below does. The parsed result
// is dereferenced at once, so the port has to form a valid address.
netio::Addr PeerLoopback(int port) { return *netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(port)); }

class VmessPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp and keeps the test body from running, so the suite doesn't fail on a
    // machine without the program.
    if (!zelk::testing::HaveProgram(testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
    aead_port_ = zelk::testing::FreeLoopbackPort();
    legacy_port_ = zelk::testing::FreeLoopbackPort();
    // Both inbounds take the same user id and differ in alter id: 0 for AEAD headers, 4 for the
    // older ones. The freedom outbound connects straight to the requested destination, which is
    // how v2ray reaches the test's own echoes.
    std::string config = R"({"log":{"loglevel":"none"},"inbounds":[)" + testing::V2rayVmessInbound(aead_port_, 0) +
                         "," + testing::V2rayVmessInbound(legacy_port_, 4) +
                         R"(],"outbounds":[{"protocol":"freedom"}]})";
    // Both ports are passed so that Ready() holds only once each inbound listens; a client
    // dialling sooner could be refused.
    v2ray_ = std::make_unique<testing::V2rayPeer>(config, std::vector<int>{aead_port_, legacy_port_});
    ASSERT_TRUE(v2ray_->Ready());
  }
  int aead_port_ = 0, legacy_port_ = 0;
  std::unique_ptr<testing::V2rayPeer> v2ray_;
};

TEST_F(VmessPeer, TcpEveryEverySecurityBothHeaders) {
  struct Case {
    const char* security;
    // Selects the client's header form and also the port dialled below, so the two stay in step.
    int alter_id;
    bool padding;
    bool early;
  };
  const Case cases[] = {{"aes-128-gcm", 0, false, true}, {"chacha20-poly1305", 0, true, true},
                        {"auto", 0, true, false},        {"none", 0, true, true},
                        {"zero", 0, false, true},        {"aes-128-cfb", 0, false, true},
                        {"aes-128-gcm", 4, true, true},  {"chacha20-poly1305", 4, false, false},
                        {"aes-128-cfb", 4, false, true}, {"zero", 4, false, false}};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ln = netio::ListenTCP(ex, PeerLoopback(0));
    CO_ASSERT_TRUE(ln);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.security) + " alterId " + std::to_string(c.alter_id));
      auto client = Client::New(testing::kUserID, c.security, c.alter_id, {.global_padding = c.padding});
      CO_ASSERT_TRUE(client);
      auto raw = co_await netio::DialTCP(PeerLoopback(c.alter_id ? legacy_port_ : aead_port_));
      CO_ASSERT_TRUE(raw);
      netio::ConnPtr conn;
      // EarlyConn is not awaited, so the request header has to travel with the first Write.
      // DialConn is awaited and can report a failure before any payload is written.
      if (c.early) {
        conn = (*client)->EarlyConn(*raw, (*ln)->LocalAddr());
      } else {
        auto d = co_await (*client)->DialConn(*raw, (*ln)->LocalAddr());
        CO_ASSERT_TRUE(d);
        conn = *d;
      }
      // More than a few chunks each way, with an odd tail.
      std::vector<std::byte> msg(100000 + 37);
      // The value is cut to one byte: 7, 38, 69 and so on. As 31 is odd, all 256 values occur
      // before the pattern repeats, so shifted data shows up.
      for (size_t i = 0; i < msg.size(); ++i) msg[i] = std::byte(i * 31 + 7);
      // Some payload must go out before Accept: v2ray connects to the listener only after it has
      // read a request, and an early connection sends none until it is written to.
      CO_ASSERT_TRUE(co_await conn->Write(std::span(msg).first(1000)));
      auto accepted = co_await (*ln)->Accept();
      CO_ASSERT_TRUE(accepted);
      // The echo runs on its own coroutine, because this one still has to write the other 99037
      // bytes and read them all back.
      boost::asio::co_spawn(accepted->executor, zelk::testing::Echo(accepted->conn), boost::asio::detached);
      CO_ASSERT_TRUE(co_await conn->Write(std::span(msg).subspan(1000)));
      std::vector<std::byte> back(msg.size());
      auto r = co_await netio::ReadFull(*conn, back);
      if (!r) {
        ADD_FAILURE() << r.error().Message();
        co_return;
      }
      EXPECT_EQ(back, msg);
      (void)conn->Close();
    }
    (void)(*ln)->Close();
  });
}

TEST_F(VmessPeer, UdpPlainAndXudp) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    using boost::asio::ip::udp;
    // Binding to port 0 lets the system choose; LocalAddr then gives the real port, which serves
    // as the request's destination.
    udp::socket s(ex);
    s.open(udp::v4());
    s.bind({boost::asio::ip::address_v4::loopback(), 0});
    auto echo = netio::NewUdpConn(std::move(s));
    auto echo_addr = echo->LocalAddr();
    for (int mode = 0; mode < 4; ++mode) {
      // Bit 0 picks XUDP and bit 1 the alter id, so modes 0 to 3 are udp/0, xudp/0, udp/4 and
      // xudp/4.
      bool xudp = mode & 1;
      int alter_id = mode & 2 ? 4 : 0;
      SCOPED_TRACE(std::string(xudp ? "xudp" : "udp") + " alterId " + std::to_string(alter_id));
      auto client = Client::New(testing::kUserID, "aes-128-gcm", alter_id, {.global_padding = true});
      CO_ASSERT_TRUE(client);
      auto raw = co_await netio::DialTCP(PeerLoopback(alter_id ? legacy_port_ : aead_port_));
      CO_ASSERT_TRUE(raw);
      GlobalID id{};
      id[7] = std::byte{1};
      packet::EnhancePacketConnPtr pc;
      if (xudp) {
        pc = (*client)->EarlyXUDPConn(*raw, echo_addr, id);
      } else {
        pc = (*client)->EarlyPacketConn(*raw, echo_addr);
      }
      // Sizes 1200, 1201 and 1202 with fills 0x40, 0x41 and 0x42 tell the datagrams apart. More
      // than one is needed because an XUDP frame after the first has a different form.
      for (int i = 0; i < 3; ++i) {
        std::vector<std::byte> dgram(1200 + size_t(i), std::byte(0x40 + i));
        CO_ASSERT_TRUE(co_await pc->WriteTo(dgram, echo_addr));
        std::vector<std::byte> buf(65536);
        auto in = co_await echo->ReadFrom(buf);
        CO_ASSERT_TRUE(in);
        EXPECT_EQ(in->n, dgram.size());
        // The sender seen here is v2ray's outbound socket, not the client, so the answer must go
        // back to in->from.
        CO_ASSERT_TRUE(co_await echo->WriteTo(std::span(buf).first(in->n), in->from));
        auto d = co_await pc->WaitReadFrom();
        if (!d) {
          ADD_FAILURE() << d.error().Message();
          co_return;
        }
        // The client must see the echo as the source, although the bytes came to it through v2ray.
        EXPECT_EQ(d->from.String(), echo_addr.String());
        EXPECT_EQ(std::vector<std::byte>(d->data.Bytes().begin(), d->data.Bytes().end()), dgram);
      }
      (void)pc->Close();
    }
    (void)echo->Close();
  });
}

TEST_F(VmessPeer, WrongUserIdEndsWithAClearError) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto client = Client::New("6a1c5d3e-2f4b-4c8a-9d7e-0b1a2c3d4e5f", "aes-128-gcm", 0, {});
    CO_ASSERT_TRUE(client);
    auto raw = co_await netio::DialTCP(PeerLoopback(aead_port_));
    CO_ASSERT_TRUE(raw);
    // Bounds the read in case the peer keeps the refused connection open and silent.
    CO_ASSERT_TRUE((*raw)->SetReadDeadline(Clock::now() + std::chrono::seconds(2)));
    // Nothing has to listen on port 9, since a refused request is never forwarded.
    auto conn = (*client)->EarlyConn(*raw, PeerLoopback(9));
    CO_ASSERT_TRUE(co_await conn->Write(testing::Str("hello")));
    std::array<std::byte, 16> buf;
    auto r = co_await conn->Read(buf);
    CO_ASSERT_FALSE(r);
    // Only the prefix is compared, because a close and a timeout would end the message
    // differently.
    EXPECT_NE(r.error().Message().find("vmess: failed to read response header"), std::string::npos)
        << r.error().Message();
  });
}

}  // namespace
}  // namespace zelk::vmess::codec
