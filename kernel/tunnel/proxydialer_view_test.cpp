// The proxy dialers (their own namespace) driven through the tunnel's view of its proxies.
#include "kernel/tunnel/proxydialer_view.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/proxydialer/proxydialer.h"
#include "kernel/tunnel/test_doubles.h"

namespace zelk::proxydialer {
namespace {

using tunnel::testing::Bytes;
using tunnel::testing::EchoPacketConn;
using tunnel::testing::FakeProxy;
using tunnel::testing::Rig;
using tunnel::testing::Text;

// Counts the manager's connections; the visitor returns true to go on to the next one.
size_t Tracked(const statistic::Manager& m) {
  size_t n = 0;
  m.Range([&](const statistic::TrackerPtr&) {
    ++n;
    return true;
  });
  return n;
}

// Takes a dial by name all the way: the view finds hop among the tunnel's proxies, the fake hop
// echoes the data, and the connection is listed in the rig's statistics.
TEST(ByNameTest, DialsThroughTheNamedProxyAndListsTheConnection) {
  Rig rig;
  auto hop = rig.Add("hop");
  auto d = NewByName("hop", tunnel::NewProxyDialerView(rig.tunnel));
  auto echoed = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto conn = co_await d->DialContext(Context(), "tcp", "example.test:443");
    if (!conn) co_return conn.error().Message();
    // Counted while the connection is still open, since closing takes it off the list.
    const size_t tracked = Tracked(*rig.manager);
    (void)co_await (*conn)->Write(Bytes("hello"));
    std::array<std::byte, 16> buf{};
    auto n = co_await (*conn)->Read(buf);
    (void)(*conn)->Close();
    co_return std::to_string(tracked) + " " + (n ? Text(std::span(buf).first(*n)) : "?");
  });
  EXPECT_EQ(echoed, "1 hello");
  ASSERT_EQ(hop->dials.size(), 1u);
  EXPECT_EQ(hop->dials[0].Type, api::Type::Inner);
  // The name reaches the proxy unresolved, split from its port.
  EXPECT_EQ(hop->dials[0].Host, "example.test");
  EXPECT_EQ(hop->dials[0].DstPort, 443);
}

TEST(ByNameTest, MissingNameAndInvalidTunnel) {
  Rig rig;
  auto view = tunnel::NewProxyDialerView(rig.tunnel);
  // Returns "ok" or the error text, so each case below is one comparison. The inner lambda holds d
  // by reference, which works because RunTask returns only once the coroutine is done.
  auto dial = [](std::shared_ptr<byNameProxyDialer> d) {
    return zelk::testing::RunTask([&]() -> netio::Task<std::string> {
      auto conn = co_await d->DialContext(Context(), "tcp", "example.test:443");
      if (!conn) co_return conn.error().Message();
      (void)(*conn)->Close();
      co_return "ok";
    });
  };
  EXPECT_EQ(dial(NewByName("later", view)), "proxyName[later] not found");
  // The view was made before this proxy existed, yet the next dial finds it, because Proxies()
  // reads the tunnel's current map.
  rig.Add("later");
  EXPECT_EQ(dial(NewByName("later", view)), "ok");  // looked up at every call
  // rig.tunnel is a kernel Tunnel and not a proxydialer::Tunnel, so it is refused by type and the
  // message names the type it got.
  EXPECT_EQ(dial(NewByName("later", rig.tunnel)),
            "tunnel is invalid, must be proxydialer.Tunnel, but got: zelk::tunnel::Tunnel");
  EXPECT_EQ(dial(NewByName("later", nullptr)), "tunnel is invalid, must be proxydialer.Tunnel, but got: <nil>");
  auto listened = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto pc = co_await NewByName("gone", view)->ListenPacket(Context(), "udp", "", {});
    co_return pc ? "ok" : pc.error().Message();
  });
  EXPECT_EQ(listened, "proxyName[gone] not found");
}

// A UDP dial to a name opens the proxy's packet session, resolves the host through it and then
// acts as a stream to the one address found.
TEST(ProxyDialerTest, UdpDialResolvesTheHostThroughTheProxy) {
  auto proxy = std::make_shared<FakeProxy>("udp-hop");
  // Kept outside the listen hook so the test can look into the session afterwards; each new listen
  // replaces it.
  std::shared_ptr<EchoPacketConn> session;
  proxy->listen = [&](Context, api::MetadataPtr) -> netio::Task<Result<api::PacketConnPtr>> {
    session = std::make_shared<EchoPacketConn>(api::Chain{"udp-hop"});
    session->dns["udp.test"] = *netio::ParseIP("192.0.2.5");
    co_return session;
  };
  auto d = New(proxy, false);
  auto reply = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto conn = co_await d->DialContext(Context(), "udp", "udp.test:53");
    if (!conn) co_return conn.error().Message();
    (void)co_await (*conn)->Write(Bytes("q"));
    std::array<std::byte, 16> buf{};
    auto n = co_await (*conn)->Read(buf);
    const std::string remote = (*conn)->RemoteAddr().String();
    (void)(*conn)->Close();
    co_return remote + " " + (n ? Text(std::span(buf).first(*n)) : "?");
  });
  // The remote is the resolved address, and the reply is the payload q with the session's "re:" in
  // front.
  EXPECT_EQ(reply, "192.0.2.5:53 re:q");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Sent(), (std::vector<std::pair<std::string, std::string>>{{"q", "192.0.2.5:53"}}));
  EXPECT_EQ(proxy->listens.at(0).NetWork, api::NetWork::UDP);

  auto unresolved = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto conn = co_await d->DialContext(Context(), "udp", "nowhere.test:53");
    co_return conn ? "ok" : conn.error().Message();
  });
  EXPECT_EQ(unresolved, "can't resolve ip: no such host");
  // session now points at the one opened for the failed dial. The dialer has to close it, since
  // the caller got no connection to close.
  EXPECT_TRUE(session->closed.load());

  auto stream = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto pc = co_await d->ListenPacket(Context(), "tcp", "", {});
    co_return pc ? "ok" : pc.error().Message();
  });
  EXPECT_EQ(stream, "proxyDialer only support udp network, but got: tcp");
}

// Records the addresses it is asked for and fails.
class RecordingDialer final : public api::Dialer {
 public:
  netio::Task<Result<netio::ConnPtr>> DialContext(Context, std::string network, std::string address) override {
    calls.push_back(network + " " + address);
    co_return Fail(Error("refused"));
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context, std::string network, std::string address,
                                                         api::AddrPort r) override {
    calls.push_back(network + " [" + address + "] " +
                    (r.Addr ? netio::JoinHostPort(r.Addr->to_string(), r.Port) : "none"));
    co_return Fail(Error("refused"));
  }
  std::vector<std::string> calls;
};

// Eleven failed dials bring the slow-down into force. The twelfth has to wait first, and as its
// context is already cancelled it returns the context's error without reaching inner, so the count
// stays at 11.
TEST(SlowDownDialerTest, AfterElevenFailuresAnEndedContextStopsTheDial) {
  auto inner = std::make_shared<RecordingDialer>();
  SlowDownDialer d(inner, slowdown::New());
  auto calls = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    for (int i = 0; i < 11; ++i) (void)co_await d.DialContext(Context(), "tcp", "a.test:1");
    auto [ended, cancel] = WithCancel(Context());
    cancel();
    auto r = co_await d.DialContext(ended, "tcp", "a.test:1");
    co_return std::to_string(inner->calls.size()) + " " + r.error().Message();
  });
  EXPECT_EQ(calls, "11 context canceled");
}

// An IPv6 address gets brackets before its port, and a name is passed on as it is. A packet listen
// takes its peer as an address, so for a name the remote stays unset.
TEST(DestinationDialerTest, TextOfTheDestination) {
  auto inner = std::make_shared<RecordingDialer>();
  auto d = NewDestinationDialer(inner);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    (void)co_await d->DialContext(Context(), "tcp", {"", *netio::ParseIP("2001:db8::1"), 443});
    (void)co_await d->DialContext(Context(), "tcp", {"example.test", std::nullopt, 80});
    (void)co_await d->ListenPacket(Context(), {"example.test", std::nullopt, 53});
    (void)co_await d->ListenPacket(Context(), {"", *netio::ParseIP("192.0.2.1"), 53});
  });
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"tcp [2001:db8::1]:443", "tcp example.test:80", "udp [] none",
                                                    "udp [] 192.0.2.1:53"}));
}

}  // namespace
}  // namespace zelk::proxydialer
