// The two link framings over an in-memory stream: the TCP length prefix at its limits, the
// empty frame, and which write failures of a datagram link count as a lost datagram.
#include "kernel/transport/openvpn/link.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/adapters.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::transport::openvpn {
namespace {

// A burst waiting in the socket comes out of one batched read whole and in order, the largest
// datagram included; without the socket the read takes one datagram.
TEST(OpenVPNLink, DatagramBurstInOneRead) {
  testing::RunTask([]() -> Task<void> {
    namespace ip = boost::asio::ip;
    auto ex = co_await boost::asio::this_coro::executor;
    ip::udp::socket ours(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)),
        peer(ex, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ours.connect(peer.local_endpoint());
    const auto to = ours.local_endpoint();
    auto pc = netio::NewUdpConn(std::move(ours));
    auto conn = net::NewBindPacketConn(packet::NewEnhancePacketConn(pc), netio::Addr::FromIP("udp", to.address(), 0));
    std::vector<Bytes> sent;
    for (size_t size : {100, 1400, 65000, 1, 9000}) {
      Bytes d(size);
      for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(size + i);
      sent.push_back(d);
    }
    const auto burst = [&] {
      for (const auto& d : sent) peer.send_to(boost::asio::buffer(d), to);
    };
    burst();
    auto link = NewDatagramPacketIO(conn, [pc] { return pc->NativeHandle(); });
    std::vector<Bytes> got;
    EXPECT_TRUE(co_await link->ReadPackets(got, 32));
    EXPECT_EQ(got, sent);
    burst();
    std::vector<Bytes> two;
    EXPECT_TRUE(co_await link->ReadPackets(two, 2));  // the rest waits for the next read
    EXPECT_EQ(two, std::vector<Bytes>(sent.begin(), sent.begin() + 2));
    auto plain = NewDatagramPacketIO(conn, true);
    std::vector<Bytes> one;
    EXPECT_TRUE(co_await plain->ReadPackets(one, 32));
    EXPECT_EQ(one, std::vector<Bytes>{sent[2]});
    (void)conn->Close();
  });
}

TEST(OpenVPNLink, StreamFramesAtTheirLimits) {
  testing::RunTask([]() -> Task<void> {
    auto [near, far] = deadline::Pipe();
    auto link = NewStreamPacketIO(near);
    auto ex = co_await boost::asio::this_coro::executor;
    Bytes big(65535);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
    boost::asio::co_spawn(
        ex,
        [link, big]() -> Task<void> {
          EXPECT_TRUE(co_await link->WritePacket(big));
          EXPECT_TRUE(co_await link->WritePacket(Bytes{5}));
        },
        boost::asio::detached);
    std::vector<std::byte> frame(65537);
    EXPECT_TRUE(co_await netio::ReadFull(*far, frame));
    EXPECT_EQ(frame[0], std::byte{0xff});
    EXPECT_EQ(frame[1], std::byte{0xff});
    EXPECT_TRUE(std::equal(big.begin(), big.end(), reinterpret_cast<const uint8_t*>(frame.data()) + 2));
    std::array<std::byte, 3> small{};
    EXPECT_TRUE(co_await netio::ReadFull(*far, small));
    EXPECT_EQ(small[1], std::byte{1});
    auto tooLarge = co_await link->WritePacket(Bytes(65536));
    EXPECT_FALSE(tooLarge);
    if (tooLarge) co_return;
    EXPECT_EQ(tooLarge.error().Message(), "openvpn TCP packet too large: 65536");

    // Reading: a whole packet, then a frame of length 0.
    auto back = NewStreamPacketIO(far);
    boost::asio::co_spawn(
        ex,
        [near = near]() -> Task<void> {
          const std::array<std::byte, 7> frames{std::byte{0}, std::byte{3}, std::byte{1}, std::byte{2},
                                                std::byte{3}, std::byte{0}, std::byte{0}};
          (void)co_await near->Write(frames);
        },
        boost::asio::detached);
    auto p = co_await back->ReadPacket();
    EXPECT_TRUE(p);
    if (!p) co_return;
    EXPECT_EQ(*p, (Bytes{1, 2, 3}));
    auto empty = co_await back->ReadPacket();
    EXPECT_FALSE(empty);
    if (empty) co_return;
    EXPECT_EQ(empty.error().Message(), "empty openvpn TCP packet");
    (void)near->Close();
    EXPECT_FALSE(co_await back->ReadPacket());
  });
}

// Frames that arrived together are taken from the connection in one read, not two reads
// (length, then bytes) each.
TEST(OpenVPNLink, StreamFramesThatArrivedTogetherTakeOneRead) {
  testing::RunTask([]() -> Task<void> {
    std::string burst;
    for (int i = 0; i < 20; ++i) {
      const std::string packet(1400, char('a' + i));
      burst += std::string{char(packet.size() >> 8), char(packet.size() & 0xff)} + packet;
    }
    auto conn = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{burst});
    auto link = NewStreamPacketIO(conn);
    for (int i = 0; i < 20; ++i) {
      auto p = co_await link->ReadPacket();
      CO_ASSERT_TRUE(p);
      EXPECT_EQ(*p, Bytes(1400, uint8_t('a' + i)));
    }
    EXPECT_EQ(conn->reads, 1);
    EXPECT_FALSE(co_await link->ReadPacket());  // then the end of the stream
  });
}

TEST(OpenVPNLink, LostDatagramsOnlyOnTheSystemsSockets) {
  testing::RunTask([]() -> Task<void> {
    // The peer end is gone: the write fails with a pipe error, which no link calls terminal.
    auto [near, far] = deadline::Pipe();
    (void)far->Close();
    auto relayed = co_await NewDatagramPacketIO(near, false)->WritePacket(Bytes{1});
    EXPECT_FALSE(relayed);
    if (relayed) co_return;
    EXPECT_FALSE(IsPacketDropped(relayed.error()));
    auto system = co_await NewDatagramPacketIO(near, true)->WritePacket(Bytes{1});
    EXPECT_FALSE(system);
    if (system) co_return;
    EXPECT_TRUE(IsPacketDropped(system.error()));
    EXPECT_EQ(system.error().Message(), "openvpn packet dropped: " + relayed.error().Message());
    EXPECT_EQ(system.error().Causes().size(), 2u);
    if (system.error().Causes().size() != 2) co_return;
    EXPECT_EQ(*system.error().Causes()[1], relayed.error());
  });
  // What ends a link: its socket closed (however wrapped), a time-out.
  EXPECT_TRUE(terminalPacketIOError(Errorf("write: {}", ErrNetClosing())));
  EXPECT_TRUE(terminalPacketIOError(ErrTimeout()));
  EXPECT_TRUE(terminalPacketIOError(Error("file already closed")));
  EXPECT_FALSE(terminalPacketIOError(Error("connection refused")));
}

}  // namespace
}  // namespace zelk::transport::openvpn
