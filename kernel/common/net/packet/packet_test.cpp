#include "kernel/common/net/packet/packet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::packet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using netio::Addr;
using namespace std::chrono_literals;

std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string AsString(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

Task<void> Sleep(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A kernel UDP socket bound to a loopback port.
netio::PacketConnPtr BindUdp(const asio::any_io_executor& ex, const char* ip) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address(ip), 0));
  return netio::NewUdpConn(std::move(s));
}

constexpr size_t kPacketClass = 8;  // the pool's 16,384-byte class

TEST(EnhanceUDP, ZeroLengthDatagramYieldsSenderAndNoBuffer) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto raw = BindUdp(ex, "127.0.0.1");
    auto peer = BindUdp(ex, "127.0.0.1");
    auto pc = NewEnhancePacketConn(raw);
    EXPECT_NE(pc.get(), raw.get());
    EXPECT_EQ(pc->Upstream(), raw);
    EXPECT_EQ(NewEnhancePacketConn(pc), pc);  // already enhanced: unchanged

    auto to = pc->LocalAddr();
    CO_ASSERT_TRUE(co_await peer->WriteTo({}, to));
    size_t idle_before = pool::Default().IdleCount(kPacketClass);
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_TRUE(d->data.IsNull());
    EXPECT_EQ(d->from, peer->LocalAddr());
    // The pooled buffer is already back.
    EXPECT_EQ(pool::Default().IdleCount(kPacketClass), std::max<size_t>(idle_before, 1));

    CO_ASSERT_TRUE(co_await peer->WriteTo(AsBytes("hello"), to));
    auto d2 = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d2);
    EXPECT_EQ(AsString(d2->data.Bytes()), "hello");
    EXPECT_TRUE(d2->data.Managed());
    size_t idle_held = pool::Default().IdleCount(kPacketClass);
    d2->data.Release();
    EXPECT_EQ(pool::Default().IdleCount(kPacketClass), idle_held + 1);
  });
}

TEST(EnhanceUDP, LoopbackV6SenderHasNoZone) {
  testing::RunTask([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = NewEnhancePacketConn(BindUdp(ex, "::1"));
    auto peer = BindUdp(ex, "::1");
    auto to = pc->LocalAddr();
    CO_ASSERT_TRUE(co_await peer->WriteTo(AsBytes("x"), to));
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(d->from.zone, "");
    EXPECT_EQ(d->from.ip, asio::ip::make_address("::1"));
    EXPECT_EQ(d->from.port, peer->LocalAddr().port);
  });
}

// Sends a probe from `from` to `to` every 10 ms until one arrives or `deadline` passes, and
// reads what arrived. A fresh address takes sockets before its own host route is in; until
// then the only route to it is its prefix route over loopback, which the kernel makes a
// discarding one: a datagram sent in that moment is dropped, and its send succeeds. The kernel
// finishes the address's set-up on a worker of its own, so load makes the moment longer.
// Probes still on their way may arrive later: a reader skips them by their payload.
constexpr std::string_view kProbe = "probe";
Task<bool> SendUntilDelivered(udp::socket& from, udp::socket& to, TimePoint deadline) {
  const auto dest = to.local_endpoint();
  while (Clock::now() < deadline) {
    from.send_to(asio::buffer(kProbe.data(), kProbe.size()), dest);
    co_await Sleep(10ms);
    if (to.available() == 0) continue;
    char b[16];
    while (to.available() > 0) to.receive(asio::buffer(b));
    co_return true;
  }
  co_return false;
}

// Link-local traffic needs an interface with an fe80:: address: the test makes a private
// network namespace for its own thread and gives its loopback device one.
TEST(EnhanceUDP, LinkLocalSenderCarriesScopeAsZone) {
  std::string skip, zone, want_zone;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "no private network namespace here";
      return;
    }
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    ::ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags |= IFF_UP;
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
    struct {
      in6_addr addr;
      uint32_t prefixlen;
      int ifindex;
    } req{};
    ::inet_pton(AF_INET6, "fe80::1", &req.addr);
    req.prefixlen = 64;
    req.ifindex = static_cast<int>(::if_nametoindex("lo"));
    bool ok = ::ioctl(fd, SIOCSIFADDR, &req) == 0;
    ::close(fd);
    if (!ok) {
      skip = "cannot add a link-local address";
      return;
    }
    want_zone = std::to_string(req.ifindex);
    zone = testing::RunTask([&]() -> Task<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto ll = asio::ip::make_address_v6("fe80::1");
      ll.scope_id(static_cast<unsigned>(req.ifindex));
      udp::socket rs(ex, udp::v6()), ss(ex, udp::v6());
      // A fresh address can stay unusable for a moment after it was added.
      boost::system::error_code ec;
      for (int i = 0; i < 300; ++i) {
        ec = {};
        rs.bind(udp::endpoint(ll, 0), ec);
        if (!ec) ss.bind(udp::endpoint(ll, 0), ec);
        if (!ec) break;
        co_await Sleep(10ms);
      }
      if (ec) co_return "error: bind: " + ec.message();
      // Every wait of the case ends by this time and says what it waited for.
      const auto deadline = Clock::now() + 10s;
      if (!co_await SendUntilDelivered(ss, rs, deadline)) co_return "error: fe80::1 carried no probe within 10 s";
      auto to = rs.local_endpoint();
      auto pc = NewEnhancePacketConn(netio::NewUdpConn(std::move(rs)));
      if (auto r = pc->SetReadDeadline(deadline); !r) co_return "error: read deadline: " + r.error().Message();
      co_await ss.async_send_to(asio::buffer("x", 1), to, asio::use_awaitable);
      for (;;) {
        auto d = co_await pc->WaitReadFrom();
        if (!d) co_return "error: no datagram from fe80::1 after the probe: " + d.error().Message();
        if (AsString(d->data.Bytes()) != kProbe) co_return d->from.zone;
      }
    });
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(zone, want_zone);
  EXPECT_NE(zone, "");
}

// An in-memory datagram connection: queued datagrams, optional buffer-packet form, and
// writes that go out one byte per turn of the event loop (so interleaving would show),
// held after their first byte while `gate` is set and open.
class FakePacketConn : public netio::PacketConn {
 public:
  std::deque<std::pair<std::string, Addr>> inbox;
  std::string wire;
  std::shared_ptr<notify::Signal> gate;
  Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    if (inbox.empty()) co_return Fail(Error("no datagram"));
    auto [data, from] = inbox.front();
    inbox.pop_front();
    size_t n = std::min(p.size(), data.size());
    std::memcpy(p.data(), data.data(), n);
    co_return ReadResult{n, from};
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const Addr&) override {
    for (auto b : p) {
      wire.push_back(static_cast<char>(b));
      if (gate) co_await gate->Wait();
      co_await Sleep(50us);
    }
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

class FakeBufferPacketConn final : public FakePacketConn, public netio::BufferPacketConn {
 public:
  Task<Result<Addr>> ReadPacket(buf::Buffer& b) override {
    if (inbox.empty()) co_return Fail(Error("no datagram"));
    auto [data, from] = inbox.front();
    inbox.pop_front();
    b.Write(AsBytes(data));
    co_return from;
  }
  Task<Result<void>> WritePacket(buf::Buffer b, const Addr& to) override {
    auto n = co_await WriteTo(b.Bytes(), to);
    if (!n) co_return Fail(n.error());
    co_return Result<void>{};
  }
};

TEST(EnhanceAdapters, GenericAdapterReadsIntoPoolAndFailsWithoutBuffer) {
  testing::RunTask([]() -> Task<void> {
    auto fake = std::make_shared<FakePacketConn>();
    auto from = Addr::FromIP("udp", asio::ip::make_address("10.1.2.3"), 53);
    fake->inbox.emplace_back("answer", from);
    auto pc = NewEnhancePacketConn(fake);
    EXPECT_EQ(dynamic_cast<netio::BufferPacketConn*>(pc.get()), nullptr);
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_EQ(AsString(d->data.Bytes()), "answer");
    EXPECT_EQ(d->from, from);
    size_t idle = pool::Default().IdleCount(kPacketClass);
    auto failed = co_await pc->WaitReadFrom();
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "no datagram");
    EXPECT_EQ(pool::Default().IdleCount(kPacketClass), std::max<size_t>(idle, 1));
  });
}

TEST(EnhanceAdapters, BufferPacketSourceKeepsDomainName) {
  testing::RunTask([]() -> Task<void> {
    auto fake = std::make_shared<FakeBufferPacketConn>();
    fake->inbox.emplace_back("a", Addr::FromFqdn("udp", "example.com", 443));
    fake->inbox.emplace_back("b", Addr::FromIP("tcp", asio::ip::make_address("192.0.2.1"), 80));
    fake->inbox.emplace_back("", Addr::FromIP("udp", asio::ip::make_address("192.0.2.2"), 81));
    auto pc = NewEnhancePacketConn(fake);
    EXPECT_NE(dynamic_cast<netio::BufferPacketConn*>(pc.get()), nullptr);
    auto a = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(AsString(a->data.Bytes()), "a");
    EXPECT_TRUE(a->from.IsFqdn());
    EXPECT_EQ(a->from.String(), "example.com:443");
    auto b = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(b->from.network, "udp");  // an IP destination becomes a UDP address
    EXPECT_EQ(b->from.String(), "192.0.2.1:80");
    auto empty = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->data.IsNull());
    EXPECT_EQ(empty->from.String(), "192.0.2.2:81");
  });
}

TEST(RefPacketConn, KeepsOwnerAliveForItsLifetime) {
  testing::RunTask([]() -> Task<void> {
    auto owner = std::make_shared<int>(42);
    std::weak_ptr<int> weak = owner;
    auto fake = std::make_shared<FakeBufferPacketConn>();
    fake->inbox.emplace_back("x", Addr{});
    auto pc = NewRefPacketConn(fake, owner);
    owner.reset();
    EXPECT_FALSE(weak.expired());
    EXPECT_NE(dynamic_cast<netio::BufferPacketConn*>(pc.get()), nullptr);
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(d);
    EXPECT_TRUE(pc->ReaderReplaceable());
    EXPECT_TRUE(pc->WriterReplaceable());
    pc.reset();
    EXPECT_TRUE(weak.expired());
  });
}

Task<void> WriteThrice(EnhancePacketConnPtr pc, std::string m, std::shared_ptr<int> done) {
  Addr to;
  for (int i = 0; i < 3; ++i) {
    auto r = co_await pc->WriteTo(AsBytes(m), to);
    EXPECT_TRUE(r);
  }
  ++*done;
}

TEST(ThreadSafePacketConn, WritersNeverInterleaveAndReadersPassTheLock) {
  testing::RunTask([]() -> Task<void> {
    auto fake = std::make_shared<FakePacketConn>();
    fake->gate = notify::Signal::Make();
    auto pc = NewThreadSafePacketConn(fake);
    EXPECT_FALSE(pc->WriterReplaceable());
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<int>(0);
    asio::co_spawn(ex, WriteThrice(pc, std::string(20, 'a'), done), asio::detached);
    asio::co_spawn(ex, WriteThrice(pc, std::string(20, 'b'), done), asio::detached);
    co_await Sleep(1ms);
    // One writer holds the lock and is stuck in its datagram; a reader still gets through.
    EXPECT_EQ(fake->wire.size(), 1u);
    fake->inbox.emplace_back("r", Addr{});
    auto r = co_await pc->WaitReadFrom();
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(AsString(r->data.Bytes()), "r");
    fake->gate->Close();
    while (*done < 2) co_await Sleep(1ms);
    CO_ASSERT_EQ(fake->wire.size(), 120u);
    for (size_t i = 0; i < 120; i += 20) {
      EXPECT_EQ(fake->wire.substr(i, 20), std::string(20, fake->wire[i])) << fake->wire;
    }
  });
}

}  // namespace
}  // namespace zelk::packet
