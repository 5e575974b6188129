// mKCP against v2ray 4.34's: our dialler into its mKCP inbound (a port forward to our TCP
// echo server), and its mKCP dialler (a port forward's freedom outbound) into our listener,
// with the disguise headers and the seeded authenticator.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/transport/mkcp/dial.h"
#include "kernel/transport/mkcp/listener.h"
#include "kernel/transport/mkcp/test_support.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::mkcp {
namespace {

struct PeerCase {
  const char* header;  // v2ray's header type
  std::string seed;
};

// Each pair configures both ends, v2ray through KcpSettings and our side through Config. They must
// agree, or the datagrams cannot be read.
const PeerCase kPeerCases[] = {{"none", ""}, {"wechat-video", "peer seed"}, {"dtls", ""}, {"srtp", "s"}};

// For "none" without a seed this gives {"network":"kcp","kcpSettings":{"header":{"type":"none"}}}.
// The values go in unescaped, so they must not hold quotes or backslashes.
std::string KcpSettings(const PeerCase& c) {
  std::string s = R"({"network":"kcp","kcpSettings":{"header":{"type":")" + std::string(c.header) + R"("})";
  if (!c.seed.empty()) s += R"(,"seed":")" + c.seed + R"(")";
  return s + "}}";
}

// A port forward to 127.0.0.1:to, listening on port (TCP, or mKCP when stream is given).
std::string Forward(int port, int to, const std::string& stream = "") {
  // The inner network names the traffic that is forwarded. What carries the listening side comes
  // from streamSettings, so an mKCP inbound says tcp here as well.
  return R"({"listen":"127.0.0.1","port":)" + std::to_string(port) +
         R"(,"protocol":"dokodemo-door","settings":{"address":"127.0.0.1","port":)" + std::to_string(to) +
         R"(,"network":"tcp"})" + (stream.empty() ? "" : R"(,"streamSettings":)" + stream) + "}";
}

// The text alternates "anan", and moves on by one letter every 4096 bytes, to "bobo" and so on.
// Neighbouring blocks therefore differ, and a lost or swapped one fails the comparison.
std::string Message(size_t n) {
  std::string msg(n, '\0');
  for (size_t i = 0; i < n; ++i) msg[i] = char('a' + (i * 13 + i / 4096) % 26);
  return msg;
}

// A stalled transfer fails the case instead of hanging the test run.
netio::Task<Result<std::string>> EchoRoundTrip(netio::Conn& c, std::string msg) {
  (void)c.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // The whole message is written before the first read, so echoed bytes must wait in the buffers
  // on the way meanwhile.
  if (auto w = co_await c.Write(testing::Bytes(msg)); !w) co_return Fail(w.error());
  std::string back(msg.size(), '\0');
  if (auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(back))); !r) co_return Fail(r.error());
  co_return back;
}

// The bytes go from our mKCP dialler to v2ray's inbound, from there over TCP to the echo server,
// and back the same way.
TEST(MkcpPeer, DialIntoV2rayInbound) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  for (const auto& c : kPeerCases) {
    SCOPED_TRACE(c.header);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto echo = *netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
      // co_spawn is given the lambda, not the task it returns, because the captured listener lives
      // in the lambda and co_spawn keeps that until the coroutine ends.
      boost::asio::co_spawn(
          ex,
          [echo]() -> netio::Task<void> {
            for (;;) {
              auto a = co_await echo->Accept();
              // Closing the listener at the end of the case makes Accept fail, which ends this
              // loop.
              if (!a) co_return;
              boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
            }
          },
          boost::asio::detached);
      const int kcp = zelk::testing::FreeLoopbackPort(), ready = zelk::testing::FreeLoopbackPort();
      // The listener was bound to port 0, so the port the system chose is read back for v2ray's
      // configuration.
      const int to = echo->LocalAddr().port;
      // The plain forward only tells when v2ray is up: its mKCP port cannot be probed.
      vmess::codec::testing::V2rayPeer v2ray(R"({"log":{"loglevel":"none"},"inbounds":[)" +
                                                 Forward(kcp, to, KcpSettings(c)) + "," + Forward(ready, to) +
                                                 R"(],"outbounds":[{"protocol":"freedom"}]})",
                                             {ready});
      // The ASSERT macros of gtest use a plain return, which a coroutine does not allow.
      CO_ASSERT_TRUE(v2ray.Ready());

      // Connecting a UDP socket exchanges nothing with the peer, so success here does not show
      // that v2ray answers.
      auto udp = co_await dialer::DialContext(Context(), "udp", "127.0.0.1:" + std::to_string(kcp));
      CO_ASSERT_TRUE(udp);
      auto conn = co_await Dial(Context(), *udp, Config{.Seed = c.seed, .Header = c.header});
      CO_ASSERT_TRUE(conn);
      // A data segment carries at most 65,535 bytes, so this takes five or more and exercises
      // order and acknowledgement.
      const auto msg = Message(300000);
      auto back = co_await EchoRoundTrip(**conn, msg);
      if (!back) ADD_FAILURE() << back.error().Message();
      // The test runs on after ADD_FAILURE, so back is checked before it is read. Comparing inside
      // EXPECT_TRUE keeps 300,000 bytes out of the failure output.
      EXPECT_TRUE(back && *back == msg);
      (*conn)->Terminate();
      (void)echo->Close();
    });
  }
}

// Here a TCP client enters v2ray's plain inbound, and the freedom outbound carries the stream over
// mKCP to our listener, whose connections echo it.
TEST(MkcpPeer, V2rayDialsIntoOurListener) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  for (const auto& c : kPeerCases) {
    SCOPED_TRACE(c.header);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto pc = co_await dialer::ListenPacket(Context(), "udp", "127.0.0.1:0", {});
      CO_ASSERT_TRUE(pc);
      auto l = co_await Listen(Context(), *pc, Config{.Seed = c.seed, .Header = c.header});
      CO_ASSERT_TRUE(l);
      boost::asio::co_spawn(
          ex,
          [l = *l]() -> netio::Task<void> {
            for (;;) {
              auto a = co_await l->Accept();
              if (!a) co_return;
              // Echo runs as a coroutine of its own, so the loop is back in Accept while earlier
              // connections are still served.
              boost::asio::co_spawn(co_await boost::asio::this_coro::executor, zelk::testing::Echo(*a),
                                    boost::asio::detached);
            }
          },
          boost::asio::detached);
      const int in = zelk::testing::FreeLoopbackPort();
      // The mKCP settings belong to the outbound this time. The inbound is plain TCP, so its port
      // can itself tell when v2ray is up.
      vmess::codec::testing::V2rayPeer v2ray(
          R"({"log":{"loglevel":"none"},"inbounds":[)" + Forward(in, (*l)->Addr().port) +
              R"(],"outbounds":[{"protocol":"freedom","streamSettings":)" + KcpSettings(c) + "}]}",
          {in});
      CO_ASSERT_TRUE(v2ray.Ready());
      auto conn = co_await netio::DialTCP(*netio::ParseAddrPort("tcp", "127.0.0.1:" + std::to_string(in)));
      CO_ASSERT_TRUE(conn);
      const auto msg = Message(200000);
      auto back = co_await EchoRoundTrip(**conn, msg);
      if (!back) ADD_FAILURE() << back.error().Message();
      EXPECT_TRUE(back && *back == msg);
      (void)(*conn)->Close();
      (void)(*l)->Close();
    });
  }
}

}  // namespace
}  // namespace zelk::mkcp
