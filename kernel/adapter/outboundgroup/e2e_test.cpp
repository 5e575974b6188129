// Groups over real proxies: the proxy wrapper's URL tests and the provider's health check run
// over real loopback connections to in-test HTTP servers (one fast, one slow) and a dead port.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/outboundgroup/fallback.h"
#include "kernel/adapter/outboundgroup/urltest.h"
#include "kernel/adapter/provider/healthcheck.h"
#include "kernel/adapter/provider/provider.h"
#include "kernel/adapter/proxy.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::adapter::outboundgroup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;

// Answers every request with 204 after `delay`, then closes.
asio::awaitable<void> HttpServer(std::shared_ptr<tcp::acceptor> acceptor, Duration delay) {
  for (;;) {
    // as_tuple returns the error as a value. Closing the acceptor makes this wait fail, which is
    // how the loop ends.
    auto [ec, sock] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine, so a slow answer does not hold up the next accept.
    // The socket and delay are passed as parameters, not captured, because the lambda object is
    // gone before the coroutine finishes.
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket s, Duration d) -> asio::awaitable<void> {
          asio::streambuf request;
          // Reads up to the blank line that ends the headers; a request that breaks off earlier
          // gets no answer.
          auto [rec, n] = co_await asio::async_read_until(s, request, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
          if (rec) co_return;
          asio::steady_timer t(s.get_executor(), d);
          co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          // The view points at a literal, so the bytes outlive the write. The socket closes when
          // the coroutine ends and s is destroyed, as the Connection header announces.
          const std::string_view answer =
              "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n";
          co_await asio::async_write(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
        }(std::move(sock), delay),
        asio::detached);
  }
}

// A proxy that carries every connection to one fixed server through DIRECT, like a
// forwarding proxy would: the member's health is the health of its server.
class Forwarder final : public api::ProxyAdapter {
 public:
  Forwarder(std::string name, uint16_t port) : name_(std::move(name)), port_(port) {}
  std::string Addr() const override { return fmt::format("127.0.0.1:{}", port_); }
  Result<void> Close() override { return {}; }
  // The caller's metadata is ignored and a fresh one names the fixed server, so a test URL never
  // decides where the connection goes. A failed dial is returned with DIRECT's own error, which
  // the fallback test reads.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr) override {
    auto md = std::make_shared<api::Metadata>();
    md->DstIP = asio::ip::make_address("127.0.0.1");
    md->DstPort = port_;
    auto conn = co_await direct_->DialContext(std::move(ctx), md);
    // Adds this proxy after DIRECT, which gives the order DIRECT, member, group that the tests
    // expect.
    if (conn) (*conn)->AppendToChains(*this);
    co_return conn;
  }
  bool IsL3Protocol(const api::Metadata&) override { return false; }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    co_return Fail(NotSupportedError());
  }
  Result<std::string> MarshalJSON() const override { return std::string(R"({"type":"Http"})"); }
  std::string Name() const override { return name_; }
  api::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return api::AdapterType::Http; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }

 private:
  std::string name_;
  uint16_t port_;
  std::shared_ptr<outbound::Direct> direct_ = outbound::NewDirect();
};

struct Servers {
  explicit Servers(asio::any_io_executor ex) {
    auto open = [&](Duration delay) {
      // Port 0 lets the system choose a free port, which is read back below; fixed numbers could
      // clash with other programs.
      auto a = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      // The coroutine holds its own pointer to the acceptor, so the acceptor lives as long as the
      // accept loop.
      asio::co_spawn(ex, HttpServer(a, delay), asio::detached);
      acceptors.push_back(a);
      return a->local_endpoint().port();
    };
    fastPort = open(0ms);
    slowPort = open(300ms);
    // Bound only to obtain a port number. gone is destroyed at the end of the constructor, after
    // which nothing listens there and connections are refused.
    tcp::acceptor gone(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    deadPort = gone.local_endpoint().port();
  }
  // Dropping the vector would not be enough, since each accept loop holds its acceptor as well;
  // closing makes the pending accept fail and ends the loop.
  ~Servers() {
    for (auto& a : acceptors) a->close();
  }
  // Keeps the order of the names, which matters to groups that take the first usable member. Names
  // other than "fast" and "slow" get the dead port.
  std::vector<api::ProxyPtr> Members(const std::vector<std::string>& order) {
    std::vector<api::ProxyPtr> out;
    for (const auto& name : order) {
      const uint16_t port = name == "fast" ? fastPort : name == "slow" ? slowPort : deadPort;
      out.push_back(NewProxy(std::make_shared<Forwarder>(name, port)));
    }
    return out;
  }
  // Names the fast server, but every Forwarder dials its own port, so one URL serves to test all
  // members.
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/generate_204", fastPort); }
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  uint16_t fastPort = 0, slowPort = 0, deadPort = 0;
};

// The group's own provider with its checker, as the parser makes it.
ProxyProviderPtr Own(const std::vector<api::ProxyPtr>& members, const std::string& url) {
  auto hc = provider::NewHealthCheck(members, url, 2000, 0, false, {});
  return *provider::NewCompatibleProvider("G", members, hc);
}

// The tests pass the same URL here and to the provider's checker.
GroupCommonOption Options(std::string url) {
  GroupCommonOption o;
  o.Name = "G";
  o.URL = std::move(url);
  o.ExpectedStatus = "*";
  return o;
}

// Follows the group from its untested state through a health check to a dial. The fast member
// comes last in the list, so picking it cannot be an accident of order.
TEST(GroupE2ETest, URLTestGroupPicksTheFastServerAfterAHealthCheck) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    Servers servers(co_await asio::this_coro::executor);
    // Each member dials its own server, whatever the URL names.
    auto members = servers.Members({"dead", "slow", "fast"});
    auto own = Own(members, servers.URL());
    auto g = *NewURLTest(0, NewProxy(outbound::NewCompatible()), {own}, Options(servers.URL()));
    EXPECT_EQ(g->Now(), "dead") << "nothing tested yet: the first member";

    auto delays = co_await g->URLTest({}, "http://unused.test/", {});
    CO_ASSERT_TRUE(delays);
    // A failed member has no entry at all, rather than a delay of zero.
    EXPECT_FALSE(delays->contains("dead"));
    // The server waits 300 ms; the lower bound of 250 leaves room for imprecise timing. The fast
    // member is compared with the slow one and not with a fixed limit, so a busy machine does not
    // break the test.
    EXPECT_GE(delays->at("slow"), 250);
    EXPECT_LT(delays->at("fast"), delays->at("slow"));
    // The result is looked up under the servers' URL, although the call above named another one.
    EXPECT_FALSE(members[0]->AliveForTestUrl(servers.URL()));

    g->ForceSet("");  // decide again now
    EXPECT_EQ(g->Now(), "fast");
    auto conn = co_await g->DialContext({}, std::make_shared<api::Metadata>());
    CO_ASSERT_TRUE(conn);
    // The chain is built from the inside out: DIRECT made the connection, then the member and last
    // the group added their names.
    EXPECT_EQ((*conn)->Chains(), (api::Chain{"DIRECT", "fast", "G"}));
    (void)(*conn)->Close();
  });
}

// The slow member stands before the fast one, so a group that chose by delay instead of by order
// would fail here.
TEST(GroupE2ETest, FallbackSkipsTheDeadPortAndRefusedDialsCheckAtOnce) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    Servers servers(co_await asio::this_coro::executor);
    auto members = servers.Members({"dead", "slow", "fast"});
    auto own = Own(members, servers.URL());
    auto g = *NewFallback(NewProxy(outbound::NewCompatible()), {own}, Options(servers.URL()));

    // Until a test says otherwise the dead member counts as alive; its refused dial starts
    // the group's health check at once.
    auto conn = co_await g->DialContext({}, std::make_shared<api::Metadata>());
    CO_ASSERT_FALSE(conn);
    // The first letter is left out so that both "Connection" and "connection" match.
    EXPECT_NE(conn.error().Message().find("onnection refused"), std::string::npos) << conn.error().Message();
    // The check runs in the background, so the test polls every 10 ms and gives up after 300
    // rounds, about 3 seconds.
    for (int i = 0; i < 300 && members[0]->DelayHistory().empty(); ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    // One entry means that the refused dial led to a single test of this member.
    EXPECT_EQ(members[0]->DelayHistory().size(), 1u);
    // Holds even if the slow member's own test is still running, because an untested member counts
    // as alive.
    EXPECT_EQ(g->Now(), "slow") << "the first live member";

    conn = co_await g->DialContext({}, std::make_shared<api::Metadata>());
    CO_ASSERT_TRUE(conn);
    // Last is the hop that made the connection, at the front of the chain, while back is the
    // group, the name added last.
    EXPECT_EQ((*conn)->Chains().Last(), "DIRECT");
    EXPECT_EQ((*conn)->Chains().back(), "G");
    (void)(*conn)->Close();
  });
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
