// The Tailscale outbound against a test node: its options and state directory, the lazy start
// and the preferences set then or at the first Running state, dials and sockets from the
// node's addresses with names resolved through the tailnet's DNS, the DNS registration and its
// removal, the error paths, and the real node's start failing with nothing left behind.
#include "kernel/adapter/outbound/tailscale/tailscale.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/tailscale/test_node.h"
#include "kernel/adapter/outbound/test_support.h"
#include "kernel/adapter/parser.h"
#include "kernel/api/path.h"
#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/dns/system.h"
#include "kernel/transport/quic/testing/test_support.h"

namespace zelk::outbound {
namespace {

using outbound::testing::EchoesBack;
using outbound::testing::TargetAt;

namespace ts = tailscale;
using boost::asio::ip::make_address;
using ts::testing::NodeRecord;
using ts::testing::TestNode;

// Every outbound built while it lives gets a test node; the last one is kept.
struct TestNodes {
  // The factory captures this object and copies its fields into each node as the node is built, so
  // a test sets status, startError and withoutIPv6 before it calls NewTailscale.
  TestNodes() {
    ts::SetNodeFactory([this](ts::NodeSettings s) {
      auto n = std::make_shared<TestNode>(std::move(s), rec);
      n->status = status;
      n->names = {{"peer.tailnet.test", "100.64.0.9"}};
      n->startError = startError;
      n->withoutIPv6 = withoutIPv6;
      last = n;
      return n;
    });
  }
  // Takes the factory out again, since it points into this object and would dangle in the next
  // test.
  ~TestNodes() { ts::SetNodeFactory(nullptr); }
  // Shared by all the nodes built while this object lives, so its counters add up over several
  // outbounds. Tests read it under its mutex.
  std::shared_ptr<NodeRecord> rec = std::make_shared<NodeRecord>();
  ts::Status status;
  std::optional<Error> startError;
  bool withoutIPv6 = false;
  std::shared_ptr<TestNode> last;
};

// Leaves StateDir empty, so the outbound falls back to its default directory.
TailscaleOption TailscaleTestOption(std::string name = "ts") {
  TailscaleOption o;
  o.Name = std::move(name);
  o.UDP = true;
  return o;
}

// A loopback echo server on the running task's executor; its port.
netio::Task<uint16_t> StartEcho(std::shared_ptr<netio::TcpListener>* keep) {
  // The listener is handed out through keep, because closing it is how the caller ends the accept
  // loop.
  auto ex = co_await boost::asio::this_coro::executor;
  *keep = *netio::ListenTCP(ex, netio::Addr::FromIP("tcp", make_address("127.0.0.1"), 0));
  // The listener is passed as a parameter, not captured. A parameter is copied into the coroutine
  // frame, while captures would die with the temporary lambda.
  boost::asio::co_spawn(
      ex,
      [](std::shared_ptr<netio::TcpListener> l) -> netio::Task<void> {
        for (;;) {
          auto a = co_await l->Accept();
          // Accept fails once the listener is closed, which ends the loop.
          if (!a) co_return;
          boost::asio::co_spawn(a->executor, zelk::testing::Echo(a->conn), boost::asio::detached);
        }
      }(*keep),
      boost::asio::detached);
  co_return (*keep)->LocalAddr().port;
}

// The message comes back through the connection.

TEST(TailscaleOutbound, OptionsAndStateDirectory) {
  TestNodes nodes;
  auto t = NewTailscale(TailscaleTestOption());
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->StateDir(), api::Path().Resolve("tailscale"));
  EXPECT_EQ((*t)->Addr(), "tailscale");
  EXPECT_EQ((*t)->Type(), api::AdapterType::Tailscale);
  {
    // The settings are those handed to the factory, so this checks the resolved directory the node
    // would use, not just what the outbound reports.
    std::lock_guard lock(nodes.rec->mu);
    EXPECT_EQ(nodes.rec->settings.Dir, api::Path().Resolve("tailscale"));
    EXPECT_EQ(nodes.rec->starts, 0);  // built, not started
  }
  auto o = TailscaleTestOption();
  o.ControlURL = "https://control.example.test";
  o.StateDir = "nodes/a";
  o.Hostname = "kernel-node";
  o.AuthKey = "tskey-test";
  o.Ephemeral = true;
  auto u = NewTailscale(o);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)->Addr(), "https://control.example.test");
  {
    std::lock_guard lock(nodes.rec->mu);
    EXPECT_EQ(nodes.rec->settings.Dir, api::Path().Resolve("nodes/a"));
    EXPECT_EQ(nodes.rec->settings.Hostname, "kernel-node");
    EXPECT_EQ(nodes.rec->settings.AuthKey, "tskey-test");
    EXPECT_EQ(nodes.rec->settings.ControlURL, "https://control.example.test");
    EXPECT_TRUE(nodes.rec->settings.Ephemeral);
    // The three callbacks must be set; what they do is not exercised here.
    EXPECT_TRUE(nodes.rec->settings.Dial && nodes.rec->settings.ListenPacket && nodes.rec->settings.Lookup);
  }
  // Skipped where the path policy accepts this absolute path, as a refusal could not be seen
  // there.
  if (!api::Path().IsSafePath("/definitely/not/home")) {
    o.StateDir = "/definitely/not/home";
    auto bad = NewTailscale(o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), api::Path().ErrNotSafePath("/definitely/not/home").Message());
    // A relative path has to be refused too once it resolves to a place outside the home
    // directory.
    o.StateDir = "../../escape";
    EXPECT_FALSE(NewTailscale(o));
  }
  (void)(*t)->Close();
  (void)(*u)->Close();
}

TEST(TailscaleOutbound, PreferencesAtStartAndAtTheFirstRunningState) {
  // editAtStart expects one edit before the node runs; exitLater expects one after Running, with
  // the exit node in it. No case expects both.
  struct Case {
    std::function<void(TailscaleOption&)> edit;
    bool editAtStart, exitLater;
  };
  // The cases cover no preference, accept-routes given as false, which still needs an edit, an
  // "auto:" expression with LAN access, LAN access alone, an exit node by name with LAN access,
  // and an exit node by address.
  const std::vector<Case> cases = {
      {[](TailscaleOption&) {}, false, false},
      {[](TailscaleOption& o) { o.AcceptRoutes = false; }, true, false},
      {[](TailscaleOption& o) {
         o.ExitNode = "auto:any";
         o.ExitNodeAllowLANAccess = true;
       },
       true, false},
      {[](TailscaleOption& o) { o.ExitNodeAllowLANAccess = false; }, true, false},
      {[](TailscaleOption& o) {
         o.ExitNode = "exit-a";
         o.ExitNodeAllowLANAccess = true;
       },
       false, true},
      {[](TailscaleOption& o) { o.ExitNode = "100.64.0.7"; }, false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    TestNodes nodes;
    nodes.status.Peers = {{"exit-a", {make_address("100.64.0.5")}, true}};
    auto o = TailscaleTestOption();
    cases[i].edit(o);
    auto t = NewTailscale(o);
    ASSERT_TRUE(t);
    // Starting is enough to release the waiters but is not Running, which keeps the edit at start
    // apart from the later one.
    nodes.last->SetState(ts::State::Starting);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      // A query is used because Exchange waits just for the first state, whereas a dial would also
      // wait for the network stack.
      dns::message::Msg q;
      q.question.push_back({"peer.tailnet.test.", 1});
      auto r = co_await (*t)->Exchange(Context::Background(), q);
      CO_ASSERT_TRUE(r.has_value());
      {
        std::lock_guard lock(nodes.rec->mu);
        // The start edit finishes before start returns, so by the time the query is answered it is
        // already recorded. A named exit node must have caused neither an edit nor a status read
        // yet.
        EXPECT_EQ(nodes.rec->edits.size(), cases[i].editAtStart ? 1u : 0u);
        EXPECT_EQ(nodes.rec->statusReads, 0);
      }
      nodes.last->SetState(ts::State::Running);
      if (cases[i].exitLater) {
        // The watcher runs detached from the test, so its edit has to be polled for.
        EXPECT_TRUE(co_await zelk::quic::testing::WaitUntil([&] {
          std::lock_guard lock(nodes.rec->mu);
          return !nodes.rec->edits.empty();
        }));
      }
    });
    (void)(*t)->Close();
    std::lock_guard lock(nodes.rec->mu);
    if (cases[i].editAtStart) {
      // The flags are compared with the option as given. For accept-routes set to false,
      // RouteAllSet is true although the value is false.
      const auto& e = nodes.rec->edits.front();
      EXPECT_EQ(e.RouteAllSet, o.AcceptRoutes.has_value());
      EXPECT_EQ(e.AutoExitNodeSet, o.ExitNode == "auto:any");
      if (e.AutoExitNodeSet) EXPECT_EQ(e.prefs.AutoExitNode, "any");
      EXPECT_EQ(e.ExitNodeAllowLANAccessSet, o.ExitNodeAllowLANAccess.has_value());
      // An "auto:" expression goes out as AutoExitNode, so no exit node address may be set with
      // it.
      EXPECT_FALSE(e.ExitNodeIPSet);
    }
    if (cases[i].exitLater) {
      ASSERT_EQ(nodes.rec->edits.size(), 1u);
      const auto& e = nodes.rec->edits.front();
      EXPECT_TRUE(e.ExitNodeIPSet);
      // The name is replaced by its peer's address, while an address given in the option is used
      // as it stands.
      EXPECT_EQ(e.prefs.ExitNodeIP->to_string(), o.ExitNode == "exit-a" ? "100.64.0.5" : "100.64.0.7");
      EXPECT_EQ(e.ExitNodeAllowLANAccessSet, o.ExitNodeAllowLANAccess.has_value());
      // Status is read once in both later cases, also for the plain address, because the watcher
      // asks for it before it looks at the text.
      EXPECT_EQ(nodes.rec->statusReads, 1);
    }
  }
}

TEST(TailscaleOutbound, AnExitNodeThatCannotBeSetOnlyWarns) {
  // Each text fails to give an exit node for its own reason: "nobody" matches no peer, a bare
  // "auto:" has no expression, "twin" matches two peers, and "plain" matches a peer whose last
  // field is false.
  for (const char* name : {"nobody", "auto:", "twin", "plain"}) {
    SCOPED_TRACE(name);
    TestNodes nodes;
    nodes.status.Peers = {{"twin", {make_address("100.64.0.5")}, true},
                          {"twin", {make_address("100.64.0.6")}, true},
                          {"plain", {make_address("100.64.0.8")}, false}};
    auto o = TailscaleTestOption();
    o.ExitNode = name;
    auto t = NewTailscale(o);
    ASSERT_TRUE(t);
    nodes.last->SetState(ts::State::Running);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      std::shared_ptr<netio::TcpListener> echo;
      const uint16_t port = co_await StartEcho(&echo);
      // The dial has to work although the exit node cannot be set, because the waiters are
      // released before the watcher tries it.
      auto c = co_await (*t)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", port));
      CO_ASSERT_TRUE(c.has_value());
      EXPECT_TRUE(co_await EchoesBack(*c, "hello across the tailnet"));
      (void)echo->Close();
      // Waits until the watcher has read the status, which shows that the attempt was made;
      // without this the empty edit list below could just mean that it had not run yet.
      EXPECT_TRUE(co_await zelk::quic::testing::WaitUntil([&] {
        std::lock_guard lock(nodes.rec->mu);
        return nodes.rec->statusReads == 1;
      }));
    });
    (void)(*t)->Close();
    std::lock_guard lock(nodes.rec->mu);
    EXPECT_TRUE(nodes.rec->edits.empty());
  }
}

TEST(TailscaleOutbound, DialsAndSocketsLeaveFromTheNodesAddresses) {
  TestNodes nodes;
  auto t = NewTailscale(TailscaleTestOption());
  ASSERT_TRUE(t);
  // NeedsLogin counts as a first state, so the dial passes ensureStarted and is then held while it
  // waits for the network stack.
  nodes.last->SetState(ts::State::NeedsLogin);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<netio::TcpListener> echoTcp;
    const uint16_t port = co_await StartEcho(&echoTcp);
    // The dial waits while the node needs a login, and goes on once it runs.
    using namespace boost::asio::experimental::awaitable_operators;
    // The two sides run together and both must finish. The second waits for the node's start, then
    // moves it to Running, which lets the dial on the first side go on.
    auto c = co_await ((*t)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", port)) &&
                           [&]() -> netio::Task<void> {
      EXPECT_TRUE(co_await zelk::quic::testing::WaitUntil([&] {
        std::lock_guard lock(nodes.rec->mu);
        return nodes.rec->starts >= 1;
      }));
      nodes.last->SetState(ts::State::Running);
    }());
    CO_ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(co_await EchoesBack(*c, "hello across the tailnet"));
    // A host name resolves through the tailnet's DNS even when an address is known; an
    // IPv4-mapped destination leaves from the IPv6 address.
    auto byName = co_await (*t)->DialContext(Context::Background(), TargetAt("peer.tailnet.test", "10.0.0.1", port));
    CO_ASSERT_TRUE(byName.has_value());
    EXPECT_TRUE(co_await EchoesBack(*byName, "hello across the tailnet"));
    (void)co_await (*t)->DialContext(Context::Background(), TargetAt("", "::ffff:100.64.0.9", port));
    {
      std::lock_guard lock(nodes.rec->mu);
      CO_ASSERT_EQ(nodes.rec->dials.size(), 3u);
      // The records follow the order of the dials: by address, by name, by IPv4-mapped address.
      // The first leaves from the node's IPv4 address, and the last from the IPv6 one although it
      // maps an IPv4 address.
      EXPECT_EQ(nodes.rec->dials[0].first, ts::testing::kNodeV4);
      EXPECT_EQ(nodes.rec->dials[1].second.to_string(), "100.64.0.9");
      EXPECT_EQ(nodes.rec->dials[2].first, ts::testing::kNodeV6);
      // The node receives the name with its final dot and the type as text, "A", not as the number
      // 1.
      EXPECT_NE(std::find(nodes.rec->queries.begin(), nodes.rec->queries.end(), "peer.tailnet.test. A"),
                nodes.rec->queries.end());
    }
    // UDP to a peer, the name resolved the same way.
    auto udp = boost::asio::ip::udp::socket(ex, {make_address("127.0.0.1"), 0});
    const uint16_t udpPort = udp.local_endpoint().port();
    auto echo = netio::NewUdpConn(std::move(udp));
    auto m = TargetAt("peer.tailnet.test", nullptr, udpPort);
    m->NetWork = api::NetWork::UDP;
    auto pc = co_await (*t)->ListenPacketContext(Context::Background(), m);
    CO_ASSERT_TRUE(pc.has_value());
    // ResolveUDP wrote the resolved address into this metadata, and the write below uses it as the
    // destination.
    EXPECT_EQ(m->DstIP->to_string(), "100.64.0.9");
    const std::string hi = "a datagram across the tailnet";
    CO_ASSERT_TRUE(
        (co_await (*pc)->WriteTo(std::as_bytes(std::span(hi)), netio::Addr::FromIP("udp", *m->DstIP, udpPort)))
            .has_value());
    std::array<std::byte, 256> b{};
    // The datagram is received first to learn its sender, then sent back to that address.
    auto got = co_await echo->ReadFrom(b);
    CO_ASSERT_TRUE(got.has_value());
    CO_ASSERT_TRUE((co_await echo->WriteTo(std::span(b).first(got->n), got->from)).has_value());
    auto back = co_await (*pc)->ReadFrom(b);
    CO_ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), back->n), hi);
    // The answer must seem to come from the peer's tailnet address, not from the loopback socket
    // that sent it.
    EXPECT_EQ(back->from.ip->to_string(), "100.64.0.9");
    (void)(*pc)->Close();
    (void)echo->Close();
    // A name the tailnet does not know must fail soon, not after a long wait, so the time is
    // measured along with the error.
    const auto before = std::chrono::steady_clock::now();
    auto unknown = co_await (*t)->DialContext(Context::Background(), TargetAt("nowhere.tailnet.test", nullptr, 80));
    EXPECT_FALSE(unknown.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    (void)echoTcp->Close();
  });
  // Takes the lock for each reading, so the count can be checked on both sides of Close.
  auto closes = [&] {
    std::lock_guard lock(nodes.rec->mu);
    return nodes.rec->closes;
  };
  // Failed and finished connections leave the node open; Close is what shuts it down, once.
  EXPECT_EQ(closes(), 0);
  (void)(*t)->Close();
  EXPECT_EQ(closes(), 1);
}

TEST(TailscaleOutbound, DnsRegistrationAndItsRemoval) {
  TestNodes nodes;
  auto first = NewTailscale(TailscaleTestOption("tsdns"));
  ASSERT_TRUE(first);
  // Kept aside because nodes.last changes with each outbound built later.
  auto firstNode = nodes.last;
  firstNode->SetState(ts::State::Running);
  // The client knows just the name. It is made once and used below with the first outbound, the
  // second and none, so the registration has to be looked up at each query.
  auto client = dns::newTailscaleClient("tsdns");
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    dns::message::Msg q;
    // An unusual id, to show that the answer carries the caller's and not the node's.
    q.header.id = 4321;
    q.question.push_back({"peer.tailnet.test.", 1});
    auto r = co_await client->ExchangeContext(Context::Background(), q);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header.id, 4321);
    CO_ASSERT_EQ(r->answer.size(), 1u);
    // A second outbound of the same name takes the registration; closing the first keeps it.
    auto second = NewTailscale(TailscaleTestOption("tsdns"));
    CO_ASSERT_TRUE(second.has_value());
    nodes.last->SetState(ts::State::Running);
    (void)(*first)->Close();
    // The registration now belongs to the second outbound, so the removal done by the first one's
    // Close must leave it in place.
    auto still = co_await client->ExchangeContext(Context::Background(), q);
    EXPECT_TRUE(still.has_value());
    (void)(*second)->Close();
    // With the second closed too, nothing is registered under the name, and the error comes from
    // the registry, not from an outbound.
    auto gone = co_await client->ExchangeContext(Context::Background(), q);
    CO_ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Message(), "proxy \"tsdns\" does not provide Tailscale DNS");
    // Queries the transport refuses.
    auto third = NewTailscale(TailscaleTestOption("tsdns3"));
    nodes.last->SetState(ts::State::Running);
    // Refused before the node is started, as Exchange checks for a question first.
    auto none = co_await (*third)->Exchange(Context::Background(), dns::message::Msg{});
    EXPECT_EQ(none.error().Message(), "should have one question at least");
    dns::message::Msg odd;
    // 65000 is not in the type table, so the query is refused after the start but before the node
    // is asked.
    odd.question.push_back({"peer.tailnet.test.", 65000});
    auto unsupported = co_await (*third)->Exchange(Context::Background(), odd);
    EXPECT_EQ(unsupported.error().Message(), "unsupported query type: 65000");
    (void)(*third)->Close();
  });
}

TEST(TailscaleOutbound, ErrorPaths) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    {
      // A start that fails reaches every caller.
      TestNodes nodes;
      // Set before the outbound is built, since the node copies it at that moment.
      nodes.startError = Error("control server unreachable");
      auto t = NewTailscale(TailscaleTestOption());
      // The first dial makes the attempt and the second gets the remembered error, so both must
      // report the same text.
      for (int i = 0; i < 2; ++i) {
        auto c = co_await (*t)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", 80));
        CO_ASSERT_FALSE(c.has_value());
        EXPECT_EQ(c.error().Message(), "control server unreachable");
      }
      (void)(*t)->Close();
    }
    {
      // A node whose machine is not authorised does not carry connections.
      TestNodes nodes;
      auto t = NewTailscale(TailscaleTestOption());
      // This state also releases the waiters, but unlike NeedsLogin it makes the wait for the
      // network stack fail, and that error reaches the caller.
      nodes.last->SetState(ts::State::NeedsMachineAuth);
      auto c = co_await (*t)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", 80));
      CO_ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().Message(), "tailscaled not running (state NeedsMachineAuth)");
      (void)(*t)->Close();
    }
    {
      // Without an IPv6 tailnet address an IPv6 destination gets no socket.
      TestNodes nodes;
      nodes.withoutIPv6 = true;
      auto t = NewTailscale(TailscaleTestOption());
      nodes.last->SetState(ts::State::Running);
      // With no IPv6 address to listen on, the outbound asks for "[::]:0", and the node's refusal
      // is what the caller sees.
      auto m = TargetAt("", "fd7a:115c:a1e0::9", 53);
      m->NetWork = api::NetWork::UDP;
      auto pc = co_await (*t)->ListenPacketContext(Context::Background(), m);
      CO_ASSERT_FALSE(pc.has_value());
      EXPECT_EQ(pc.error().Message(), "listen udp [::]:0: not a tailnet address");
      (void)(*t)->Close();
    }
    {
      // A waiter gives up with its own context; Close before any start fails later starts.
      TestNodes nodes;
      auto t = NewTailscale(TailscaleTestOption());
      // No state is set on this node, so the start succeeds and the wait for the first state lasts
      // until the caller's 200 ms are over.
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
      auto c = co_await (*t)->DialContext(ctx, TargetAt("", "100.64.0.9", 80));
      CO_ASSERT_FALSE(c.has_value());
      EXPECT_TRUE(c.error().Is(ErrorKind::kDeadlineExceeded)) << c.error().Message();
      // Closed without having been started: Close stores the error as the result of the start, and
      // the dial afterwards gets it without touching the node.
      auto u = NewTailscale(TailscaleTestOption("never-started"));
      (void)(*u)->Close();
      auto after = co_await (*u)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", 80));
      CO_ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().Message(), "tailscale outbound closed");
      (void)(*t)->Close();
      std::lock_guard lock(nodes.rec->mu);
      EXPECT_EQ(nodes.rec->closes, 1);  // the one that started; the other had nothing to close
    }
  });
}

TEST(TailscaleOutbound, TheRealNodeIsNotInThisBuild) {
  // No TestNodes here, so the node comes from the default factory.
  auto dir = std::filesystem::path(api::Path().Resolve("tailscale-real-node-test"));
  // Clears what an earlier run may have left, since the test ends by checking that the directory
  // does not exist.
  std::filesystem::remove_all(dir);
  auto o = TailscaleTestOption();
  o.StateDir = dir.string();
  auto t = NewTailscale(o);
  ASSERT_TRUE(t);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await (*t)->DialContext(Context::Background(), TargetAt("", "100.64.0.9", 80));
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "tailscale: the Tailscale node library is not available in this build");
    dns::message::Msg q;
    q.question.push_back({"peer.tailnet.test.", 1});
    // The query goes through the same start as the dial and gets the stored error.
    auto r = co_await (*t)->Exchange(Context::Background(), q);
    EXPECT_EQ(r.error().Message(), "tailscale: the Tailscale node library is not available in this build");
  });
  // The node did not start, so Close has nothing to shut down and succeeds.
  EXPECT_TRUE((*t)->Close());
  // Neither building the outbound nor the failed start may create the state directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The factory builds the entry.
  auto p = adapter::ParseProxy(
      structure::Map{{"type", "tailscale"}, {"name", "t"}, {"udp", true}, {"exit-node", "auto:any"}});
  // Parsing succeeds even though the node cannot start, as the start is put off until first use.
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::Tailscale);
  EXPECT_TRUE((*p)->SupportUDP());
  (void)(*p)->Close();
}

}  // namespace
}  // namespace zelk::outbound
