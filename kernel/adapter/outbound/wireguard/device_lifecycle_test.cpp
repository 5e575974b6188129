// A device whose socket stops giving datagrams (a dialer proxy's relay that went away) ends as
// a whole, with a log line that says so: the outbound then starts another on the next dial. The
// stack's next packet goes to the device that follows, not to the reader of the one that ended.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/adapter/outbound/wireguard/device.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/runtime/test_log.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/quic/testing/test_support.h"
#include "kernel/transport/wireguard/crypto.h"
#include "kernel/transport/wireguard/session.h"

namespace zelk::outbound::wireguard {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

netio::PacketConnPtr UdpSocketOnLoopback(const boost::asio::any_io_executor& ex) {
  boost::asio::ip::udp::socket s(ex, boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
  return netio::NewUdpConn(std::move(s));
}

// A relay that has gone away: every read fails, and what is written goes nowhere.
class GoneRelay final : public netio::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(Error("read udp: the relay closed the association"));
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return netio::Addr::FromIP("udp", make_address("127.0.0.1"), 1); }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

// A relay that takes every message and answers none, until it goes away: from then on every
// read fails.
class RelayThatGoes final : public netio::PacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override {
    co_await gone_->Wait();
    co_return Fail(Error("read udp: the relay closed the association"));
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    written_.fetch_add(1);
    co_return p.size();
  }
  Result<void> Close() override {
    gone_->Close();
    return {};
  }
  netio::Addr LocalAddr() const override { return netio::Addr::FromIP("udp", make_address("127.0.0.1"), 1); }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
  void Go() { gone_->Close(); }
  int Written() const { return written_.load(); }

 private:
  std::shared_ptr<notify::Signal> gone_ = notify::Signal::Make();
  std::atomic<int> written_ = 0;
};

DeviceConfig OnePeerConfig(const netio::Addr& endpoint) {
  wg::Key key{}, peerKey{};
  wg::RandomBytes(key);
  wg::RandomBytes(peerKey);
  DeviceConfig config;
  config.name = "wg";
  config.privateKey = key;
  DevicePeer p;
  p.publicKey = wg::Identity::FromPrivate(peerKey).publicKey;
  p.endpoint = endpoint;
  p.allowedIPs.push_back({make_address("0.0.0.0"), 0});
  config.peers.push_back(p);
  return config;
}

std::shared_ptr<tun::netstack::Stack> TunnelStack() {
  tun::netstack::Options so;
  so.local.push_back({make_address("10.0.0.2"), 32});
  so.headroom = wg::Session::kHeadroom;
  so.tailroom = wg::Session::kTailroom;
  return tun::netstack::Stack::New(so);
}

TEST(WireGuardDevice, AFailedSocketReadEndsTheDeviceAndTheNextOneTakesTheStacksPackets) {
  zelk::testing::LogWatch log;
  const std::string outcome = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto peer = UdpSocketOnLoopback(ex);
    const DeviceConfig config = OnePeerConfig(peer->LocalAddr());
    auto stack = TunnelStack();
    auto gone = Device::Start(config, stack, std::make_shared<GoneRelay>(), ex);
    const bool ended = co_await zelk::quic::testing::WaitUntil([&] { return gone->Closed(); });
    auto next = Device::Start(config, stack, UdpSocketOnLoopback(ex), ex);
    struct Closer {
      std::shared_ptr<Device> a, b;
      std::shared_ptr<tun::netstack::Stack> s;
      netio::PacketConnPtr peer;
      ~Closer() {
        a->Close();
        b->Close();
        s->Close();
        (void)peer->Close();
      }
    } closer{gone, next, stack, peer};
    if (!ended) co_return "the device whose reads fail still runs";

    const std::string payload = "after the relay";
    const auto from = netio::Addr::FromIP("udp", make_address("10.0.0.2"), 4000);
    const auto to = netio::Addr::FromIP("udp", make_address("10.9.9.9"), 53);
    if (auto s = stack->SendUDP(std::as_bytes(std::span(payload)), from, to); !s)
      co_return "send: " + s.error().Message();
    // The device that takes the packet starts a handshake for it: the new one's reaches the peer.
    std::vector<std::byte> in(2048);
    (void)peer->SetReadDeadline(Clock::now() + 5s);
    auto got = co_await peer->ReadFrom(in);
    if (!got) co_return "no initiation from the next device: " + got.error().Message();
    if (got->n != wg::kInitiationSize) co_return "the peer got something else than an initiation";
    co_return "";
  });
  EXPECT_EQ(outcome, "");
  EXPECT_TRUE(log.SawError("[WG](wg) read packet: read udp: the relay closed the association; the device stops"));
}

// What the stack holds for the device that follows, or until 5 s have passed.
netio::Task<std::vector<buf::Buffer>> PacketsLeftInTheStack(std::shared_ptr<tun::netstack::Stack> stack, size_t want) {
  auto enough = notify::Signal::Make();
  boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 5s);
  limit.async_wait([enough](boost::system::error_code) { enough->Close(); });
  std::vector<buf::Buffer> out;
  while (out.size() < want)
    if (!co_await stack->ReadPackets(out, want - out.size(), enough)) break;
  limit.cancel();
  co_return out;
}

// Packets that wait for a handshake belong to the stack again when the device ends before the
// handshake does, so that the device that follows sends them: the socket's reads fail, or the
// loop that ran the device ends. Before, they went with the device.
TEST(WireGuardDevice, PacketsWaitingForAHandshakeGoBackToTheStackWhenTheDeviceEnds) {
  constexpr size_t kPackets = 5;
  for (const bool loopEnds : {false, true}) {
    SCOPED_TRACE(loopEnds ? "the loop that ran the device ends" : "the socket's reads fail");
    auto stack = TunnelStack();
    auto relay = std::make_shared<RelayThatGoes>();
    std::vector<buf::Buffer> back;
    {
      auto loop = std::make_unique<boost::asio::io_context>();
      boost::asio::co_spawn(
          *loop,
          [&]() -> netio::Task<void> {
            auto device = Device::Start(OnePeerConfig(relay->LocalAddr()), stack, relay,
                                        boost::asio::make_strand(co_await boost::asio::this_coro::executor));
            const auto from = netio::Addr::FromIP("udp", make_address("10.0.0.2"), 4000);
            const auto to = netio::Addr::FromIP("udp", make_address("10.9.9.9"), 53);
            for (size_t i = 0; i < kPackets; ++i) {
              const std::string payload = "waits " + std::to_string(i);
              if (auto s = stack->SendUDP(std::as_bytes(std::span(payload)), from, to); !s)
                ADD_FAILURE() << "send: " << s.error().Message();
            }
            // The initiation went out: the device has taken the packets into its queue.
            EXPECT_TRUE(co_await zelk::quic::testing::WaitUntil([&] { return relay->Written() > 0; }));
            if (loopEnds) co_return;
            relay->Go();
            EXPECT_TRUE(co_await zelk::quic::testing::WaitUntil([&] { return device->Closed(); }));
            back = co_await PacketsLeftInTheStack(stack, kPackets);
          },
          [&](std::exception_ptr) { loop->stop(); });
      loop->run();
    }
    if (loopEnds) back = zelk::testing::RunTask([&] { return PacketsLeftInTheStack(stack, kPackets); });
    EXPECT_EQ(back.size(), kPackets) << "the packets that waited did not come back";
    for (size_t i = 0; i < back.size(); ++i) {
      const auto bytes = back[i].Bytes();
      const std::string want = "waits " + std::to_string(i);
      ASSERT_GE(bytes.size(), want.size());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + bytes.size() - want.size(), want.size()),
                want);
    }
    stack->Close();
  }
}

// The outbound closes its device from another thread (its own Close, a reload) while the loop
// that runs the device is destroyed (a runtime that stops), holding the device only as long as
// it closes it: the Close either has posted before the loop goes on to shut down or reaches
// nothing of the loop, and the device still goes with its loop, whoever lets go of it last.
// Before, the closing thread could post into the loop's strand as it shut down or once it was
// gone, and, holding the device last, destroy its strand, timer and socket after the loop.
TEST(WireGuardDevice, ACloseFromAnotherThreadAsTheLoopEndsReachesNothingOfTheGoneLoop) {
  const auto peer = netio::Addr::FromIP("udp", make_address("127.0.0.1"), 9);
  struct Case {
    const char* name;
    bool asTheLoopEnds;  // else at about the same time, unordered
    int rounds;
  } cases[] = {
      {"closed as the loop ends, and let go of once it is gone", true, 5},
      {"closed while the loop is destroyed", false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      auto stack = TunnelStack();
      auto loop = std::make_unique<boost::asio::io_context>(1);
      std::weak_ptr<Device> held;  // as the outbound holds it
      std::promise<void> closed, loopGone;
      std::thread closer;
      // Registered before the device's own, so it runs first as the loop ends.
      LoopEndAction closeAsTheLoopEnds;
      if (c.asTheLoopEnds) {
        closeAsTheLoopEnds = LoopEndAction(loop->get_executor(), [&] {
          closer = std::thread([&, gone = loopGone.get_future()]() mutable {
            auto d = held.lock();
            if (d) d->Close();
            closed.set_value();
            gone.wait();
          });
          closed.get_future().wait();
        });
      }
      {
        auto strand = boost::asio::make_strand(*loop);
        held = Device::Start(OnePeerConfig(peer), stack, UdpSocketOnLoopback(strand), strand);
      }
      loop->poll();  // the device's tasks wait on its socket, its ticker and the stack
      ASSERT_FALSE(held.expired());
      if (!c.asTheLoopEnds) {
        closer = std::thread([&] {
          if (auto d = held.lock()) d->Close();
        });
      }
      loop.reset();
      loopGone.set_value();
      closer.join();
      stack->Close();
    }
  }
}

}  // namespace
}  // namespace zelk::outbound::wireguard
