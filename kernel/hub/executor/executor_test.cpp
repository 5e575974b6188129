/*
 * Checks the apply and its separate steps against the process's live state. The fixture's cases
 * parse a YAML document, most of them run it through ApplyConfig on one shared runtime, and they
 * then read the result back from the packages that own it: the tunnel, the resolver hooks, the
 * certificate pool, the cache file. That state outlives a case, so a case that depends on its
 * starting point sets it with an apply of its own or runs in a child process. Steps that may end
 * the process are called directly inside death tests, while the plain cases cover address joining,
 * temporary settings, sniffer log lines and file reading.
 */
#include "kernel/hub/executor/executor.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/api/path.h"
#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/test_fence.h"
#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/ca/test_certs.h"
#include "kernel/component/ca/verify.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/dns/relay/relay.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/server/server.h"
#include "kernel/hub/executor/steps.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::executor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixture for cases that parse or apply whole documents. The runtime is shared by the suite and
// the home directory is made anew for each case; settings left by an earlier apply stay in force
// until a later one replaces them.
class ExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One runtime for the process: the installed executor outlives the suite, and a repeated
    // run (--gtest_repeat, how a flaky case is chased) must not start and leak another.
    if (rt_) return;
    rt_ = new Runtime(2);
    rt_->Start();
    // Has to come before the first parse or apply of the suite: besides the executor it installs
    // the hook that puts a parse under its document's general settings.
    SetExecutor(rt_->Executor());
  }

  // The process id keeps test binaries running at the same time out of each other's directory.
  // Relative provider paths such as ./good.yaml are found under this home, so it is set before a
  // case parses anything.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("zelk_exec_" + std::to_string(::getpid()));
    fs::create_directories(home_);
    api::Path().SetHomeDir(home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }

  // A parse error is recorded as a non-fatal failure and a default configuration is returned,
  // because the fatal assertions cannot be used in a function that returns a value. The case then
  // goes on with that default.
  static config::Config MustParse(const std::string& yaml) {
    auto c = config::Parse(yaml);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : config::Config{};
  }

  static void Apply(config::Config cfg) { ApplyWith(std::move(cfg), {}); }
  // Spawns the apply on a strand of the runtime and blocks the test thread until the completion
  // sets the promise, so callers can check the live state on the next line. A timeout ends only
  // this function, not the calling case.
  static void ApplyWith(config::Config cfg, adapter::outboundgroup::Selections carried) {
    auto shared = std::make_shared<const config::Config>(std::move(cfg));
    // The completion owns the promise: after a timed-out wait it still has one to set.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(rt_->MakeStrand(), ApplyConfig(shared, true, std::move(carried)),
                          [done](std::exception_ptr) { done->set_value(); });
    ASSERT_EQ(finished.wait_for(kApplyBound), std::future_status::ready) << "the apply has not ended";
  }

  // An apply of these documents waits on nothing outside the process; the bound only ends a
  // stalled case, and leaves room for a loaded two-core machine running the sanitizer build.
  static constexpr auto kApplyBound = 30s;

  static Runtime* rt_;
  fs::path home_;
};
Runtime* ExecutorTest::rt_ = nullptr;

// A bare IPv6 literal already contains colons, so 2001:db8::1 joined to 123 without brackets would
// read as the longer address 2001:db8::1:123. Names and IPv4 addresses have no such clash and stay
// unbracketed.
TEST(Executor, NtpAddressBracketsIPv6Literals) {
  EXPECT_EQ(ntpAddress("time.example.org", 123), "time.example.org:123");
  EXPECT_EQ(ntpAddress("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(ntpAddress("2001:db8::1", 123), "[2001:db8::1]:123");
}

// Holds only while nothing has been applied in this process. GoogleTest runs suites in the order
// they are first registered, so the Executor cases come ahead of the ExecutorTest ones, which do
// apply documents.
TEST(Executor, GeneralBeforeAnyApplyHasTheStartValues) {
  const config::General g = GetGeneral();
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.GeositeMatcher, "succinct");
  EXPECT_EQ(g.BindAddress, "*");
  EXPECT_EQ(g.KeepAliveIdle, 0);
  EXPECT_EQ(g.Authentication, std::vector<std::string>{});
}

// The value read back is the one in force, which need not be the text that was written, so each
// case carries both the name given and the name expected.
TEST(Executor, TemporaryGeneralIsInForceUntilRestored) {
  const config::General before = GetGeneral();
  struct Case {
    std::string loader, matcher, wantLoader, wantMatcher;
  };
  // Traced through the cases: the loader "memc" reads back as "memconservative", the matcher
  // "hybrid" as "mph", and a matcher that is empty or unknown, such as "other", falls back to
  // "succinct". A change to this mapping must keep these names.
  for (const Case& c : {Case{"memc", "hybrid", "memconservative", "mph"}, Case{"standard", "mph", "standard", "mph"},
                        Case{"memconservative", "", "memconservative", "succinct"},
                        Case{"standard", "other", "standard", "succinct"}}) {
    // Starting from the live values means that only the fields set below differ, so the comparison
    // after the restore is about those fields.
    config::General g = before;
    g.Mode = config::TunnelMode::Global;
    g.GeodataLoader = c.loader;
    g.GeositeMatcher = c.matcher;
    g.KeepAliveIdle = 30;
    g.RoutingMark = 0x99;
    g.GlobalUA = "probe/1";
    auto restore = executor::temporaryUpdateGeneral(g);
    const config::General during = GetGeneral();
    EXPECT_EQ(during.Mode, config::TunnelMode::Global);
    EXPECT_EQ(during.GeodataLoader, c.wantLoader);
    EXPECT_EQ(during.GeositeMatcher, c.wantMatcher);
    EXPECT_EQ(during.KeepAliveIdle, 30);
    EXPECT_EQ(during.RoutingMark, 0x99);
    EXPECT_EQ(during.GlobalUA, "probe/1");
    // Nothing is undone until the returned operation is called; left out, the probe values would
    // stay live for the next round and for later cases.
    restore();
    const config::General after = GetGeneral();
    EXPECT_EQ(after.Mode, before.Mode);
    EXPECT_EQ(after.GeodataLoader, before.GeodataLoader);
    EXPECT_EQ(after.GeositeMatcher, before.GeositeMatcher);
    EXPECT_EQ(after.KeepAliveIdle, before.KeepAliveIdle);
    EXPECT_EQ(after.RoutingMark, before.RoutingMark);
    EXPECT_EQ(after.GlobalUA, before.GlobalUA);
  }
}

// Parsing alone must leave the live settings as they were: mode direct belongs to the returned
// configuration and takes effect only when that is applied. The fixture is needed because its
// suite set-up installs the parse hook.
TEST_F(ExecutorTest, AParseRunsUnderItsDocumentsGeneralSettingsAndRestoresThem) {
  const auto before = GetGeneral();
  auto c = config::Parse("mode: direct\ngeodata-loader: standard\n");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(GetGeneral().Mode, before.Mode);
  EXPECT_EQ(GetGeneral().GeodataLoader, before.GeodataLoader);
}

TEST_F(ExecutorTest, ApplyMakesUsersProxiesAndModeLive) {
  Apply(MustParse(R"(mode: global
authentication: ["amy:one", "bob:two", "amy:three"]
proxies:
  - {name: d1, type: direct}
proxy-groups:
  - {name: pick, type: select, proxies: [d1, DIRECT]}
rules:
  - MATCH,pick
)"));
  const config::General g = GetGeneral();
  EXPECT_EQ(g.Mode, config::TunnelMode::Global);
  // The names come back in document order with the duplicate kept, while verification knows one
  // password for each name and the last entry wins: "amy:three" replaces "amy:one".
  EXPECT_EQ(g.Authentication, (std::vector<std::string>{"amy", "bob", "amy"}));
  auto a = listener::auth::Default()->Authenticator();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Verify("amy", "three"));
  EXPECT_FALSE(a->Verify("amy", "one"));
  EXPECT_EQ(tunnel::Status(), tunnel::TunnelStatus::Running);
  auto proxies = tunnel::AllProxies();
  EXPECT_TRUE(proxies->contains("pick"));
  EXPECT_TRUE(proxies->contains("d1"));
  EXPECT_EQ(tunnel::Rules()->size(), 1u);

  // The same document again (force or not) runs every step; an empty user list removes the
  // authenticator.
  Apply(MustParse("mode: rule\n"));
  EXPECT_EQ(GetGeneral().Mode, config::TunnelMode::Rule);
  EXPECT_FALSE(listener::auth::Default()->Authenticator());
  EXPECT_TRUE(GetGeneral().Authentication.empty());
  // The proxy table is replaced as a whole, not merged, so a group that the new document does not
  // name is gone after the apply.
  EXPECT_FALSE(tunnel::AllProxies()->contains("pick"));
}

// Dials through the group the tunnel's table holds under `group`, again and again until
// stopped, counting the dials by the member that carried them.
class GroupDialLoop {
 public:
  // Starts dialling at once on a strand of its own, so the loop runs alongside whatever the test
  // thread does next.
  GroupDialLoop(Runtime& rt, std::string group, uint16_t port) : state_(std::make_shared<State>()) {
    finished_ = state_->done.get_future();
    // The loop owns its state: a Stop that timed out leaves it nothing of the test's to touch.
    boost::asio::co_spawn(rt.MakeStrand(), run(state_, std::move(group), port),
                          [state = state_](std::exception_ptr) { state->done.set_value(); });
  }
  // Only asks the loop to end and does not wait for it; the coroutine and its completion hold
  // their own references to the state.
  ~GroupDialLoop() { state_->stop.store(true); }
  // Stops the loop and gives the dials made by member name.
  std::map<std::string, int> Stop() {
    state_->stop.store(true);
    // Once the future is ready the loop has made its last dial and the counts are final.
    EXPECT_EQ(finished_.wait_for(30s), std::future_status::ready) << "the dial loop has not ended";
    // Matters after a timed-out wait, when the loop may still be adding to the map.
    std::lock_guard lock(state_->mu);
    return state_->by_member;
  }

 private:
  // Shared by the test thread and the coroutine: stop is the only signal into the loop, done is
  // set once when the coroutine ends, and by_member is touched only under mu.
  struct State {
    std::atomic<bool> stop{false};
    std::promise<void> done;
    std::mutex mu;
    std::map<std::string, int> by_member;
  };

  // The arguments are taken by value so that they live in the coroutine frame; references to the
  // constructor's arguments would dangle after the first suspension.
  static netio::Task<void> run(std::shared_ptr<State> state, std::string group, uint16_t port) {
    const auto ex = co_await boost::asio::this_coro::executor;
    while (!state->stop.load()) {
      co_await dialOnce(*state, group, port);
      // A dial to loopback completes without suspending, so without this the loop would hold
      // its I/O thread and every strand of that thread's context, the apply's among them.
      co_await boost::asio::post(ex, boost::asio::use_awaitable);
    }
  }

  // Makes one connection and counts it. The references are valid because run awaits this call and
  // its own frame holds what they point to. A missing group or a failed dial is left uncounted, so
  // the map holds successful dials only.
  static netio::Task<void> dialOnce(State& state, const std::string& group, uint16_t port) {
    // Read again for every dial, because the test is after the moment an apply swaps the table; a
    // table kept from an earlier dial would go on using the old group and hide it.
    auto all = tunnel::AllProxies();
    auto it = all->find(group);
    if (it == all->end()) co_return;
    auto md = std::make_shared<api::Metadata>();
    md->DstIP = boost::asio::ip::make_address("127.0.0.1");
    md->DstPort = port;
    auto conn = co_await it->second->DialContext({}, md);
    if (!conn) co_return;
    const api::Chain chain = (*conn)->Chains();
    (void)(*conn)->Close();
    std::lock_guard lock(state.mu);
    // The front of the chain is the member that carried the connection, such as "second", not the
    // group's own name; a connection without a chain is counted under the empty name.
    ++state.by_member[chain.empty() ? "" : chain.front()];
  }

  std::shared_ptr<State> state_;
  std::future<void> finished_;
};

TEST_F(ExecutorTest, AnApplyLeavesTheTrustPoolUnreadAndTheNextOneDropsItsCertificates) {
  auto root = ca::testing::MakeCA();
  auto leaf = ca::testing::MakeCert({.altNames = "DNS:a.test"}, &root);
  // Fetches the pool on each call, so the answer is about the pool left by the latest apply and
  // not the one present when the lambda was made.
  auto trusted = [&] {
    return static_cast<bool>(ca::VerifyChain(leaf.cert.get(), {}, ca::GetCertPool().get(), "a.test", nullptr));
  };
  const std::string rootPem = root.CertPEM();
  std::string pem;
  // Indents each PEM line by six spaces, which puts it inside the block scalar opened by the
  // four-space "- |" below. With "A\nB\n" the rounds append an indented A and then an indented B,
  // and the rest is empty after the last newline. A final line without a newline gives npos, is
  // taken whole and also ends the loop.
  for (std::string_view rest = rootPem; !rest.empty();) {
    const size_t end = rest.find('\n');
    pem += "      " + std::string(rest.substr(0, end)) + "\n";
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const std::string proxies = R"(proxies:
  - {name: t, type: trojan, server: a.test, port: 443, password: p, sni: a.test}
rules:
  - MATCH,t
)";
  Apply(MustParse("tls:\n  custom-certifactes:\n    - |\n" + pem + proxies));
  // A configuration with a TLS proxy that dials nothing does not read the system store.
  EXPECT_FALSE(ca::GetCertPool()->Filled());
  // The verification is what reads the system store, so the check that the pool is unfilled has to
  // stand before this line, and the check that it is filled after it.
  EXPECT_TRUE(trusted());
  EXPECT_TRUE(ca::GetCertPool()->Filled());

  Apply(MustParse(proxies));
  // Same order as above: trusted() would fill the new pool, so its unread state is checked first.
  EXPECT_FALSE(ca::GetCertPool()->Filled());
  EXPECT_FALSE(trusted());
}

// Keeps dials running through the group while documents are applied again and again. A reload
// builds a new group whose own starting choice is its first member, so a single dial counted under
// "first" shows that the tunnel saw the group before the saved choice was put on it.
TEST_F(ExecutorTest, AReloadNeverRoutesThroughAGroupsFirstMemberWhenAnotherIsSaved) {
  // The origin accepts and drops every connection.
  auto origin = netio::ListenTCP(rt_->MakeStrand(), netio::ParseAddrPort("tcp", "127.0.0.1:0").value());
  ASSERT_TRUE(origin) << origin.error().Message();
  auto listener = *origin;
  boost::asio::co_spawn(
      rt_->MakeStrand(),
      [listener]() -> netio::Task<void> {
        for (;;) {
          // Fails once the listener is closed at the end of the case, which is how this coroutine
          // ends.
          auto a = co_await listener->Accept();
          if (!a) co_return;
          (void)a->conn->Close();
        }
      },
      boost::asio::detached);
  // The origin was bound to port 0, so the system picked the port and the dial loop has to be told
  // which one it is.
  const uint16_t port = listener->LocalAddr().port;

  const std::string proxies = R"(proxies:
  - {name: first, type: direct}
  - {name: second, type: direct}
proxy-groups:
  - {name: pick, type: select, proxies: [first, second]}
rules:
  - MATCH,pick
)";
  struct Case {
    std::string name, document;
    adapter::outboundgroup::Selections carried;
  };
  // The choice comes from the cache file when the profile stores choices, else from the
  // caller (the core's saved map). The cache file's case comes second: its first apply turns
  // the storing back on, and already restores the choice.
  const std::string storing = "profile: {store-selected: true}\n" + proxies;
  const Case cases[] = {
      {"carried map", "profile: {store-selected: false}\n" + proxies, {{"pick", "second"}}},
      {"cache file", storing, {}},
  };
  ApplyWith(MustParse(storing), {});  // the cache file takes choices only while storing them
  cachefile::Cache().SetSelected("pick", "second");
  // Brings the running group to "second" before any dial starts. Without this second apply the
  // table would still hold the group from the line above the save, and the first dials could go
  // through "first" with no reload at fault.
  ApplyWith(MustParse(storing), {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started before the applies and stopped after them, so that dials overlap all twenty swaps.
    GroupDialLoop dials(*rt_, "pick", port);
    for (int i = 0; i < 20; ++i) ApplyWith(MustParse(c.document), c.carried);
    const auto byMember = dials.Stop();
    // The message is built only when the check fails, so at("first") is not reached while the key
    // is absent.
    EXPECT_FALSE(byMember.contains("first")) << "dials through the first member: " << byMember.at("first");
    // At least one dial must have gone through; with an empty map the check above would pass and
    // prove nothing.
    EXPECT_GT(byMember.contains("second") ? byMember.at("second") : 0, 0);
  }
  cachefile::Cache().SetSelected("pick", "");
  (void)listener->Close();
}

TEST_F(ExecutorTest, TheExperimentalGsoSwitchReachesTheUdpSockets) {
  // The second document says nothing about the switch, so the false round shows that an apply also
  // turns it back off and does not merely leave it alone.
  for (bool off : {true, false}) {
    Apply(MustParse(off ? "experimental: {quic-go-disable-gso: true}\n" : "mode: rule\n"));
    EXPECT_EQ(netio::SegmentingDisabled(), off);
  }
}

TEST_F(ExecutorTest, DnsIsInstalledWithFallbacksAndStoppedWhenDisabled) {
  // Binds a UDP socket to port 0 to have the system pick a free port. The socket closes when the
  // lambda returns, which leaves the port for the DNS server to bind.
  const int port = [] {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return s.local_endpoint().port();
  }();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Apply(MustParse("dns:\n  enable: true\n  listen: " + listen +
                  "\n  nameserver: [192.0.2.1]\n  enhanced-mode: fake-ip\n"
                  "  direct-nameserver: [192.0.2.4]\n"));
  auto main = resolver::MainResolverHook.Load();
  ASSERT_TRUE(main);
  EXPECT_TRUE(resolver::EnhancerHook.Load());
  EXPECT_TRUE(dns::relay::CurrentService());
  // No proxy-server name servers: the main resolver stands in; the direct one has its own.
  auto record = std::dynamic_pointer_cast<dns::Resolvers>(main);
  // The main hook hands out the whole record through its base type. The cast gives access to Main
  // and DirectResolver, so the checks below compare object identity and not just presence.
  ASSERT_TRUE(record);
  EXPECT_EQ(resolver::ProxyServerResolverHook.Load(), record->Main);
  auto direct = resolver::DirectResolverHook.Load();
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct, record->DirectResolver);
  EXPECT_NE(direct, record->Main);
  EXPECT_EQ(dns::server::ServedAddress(), listen);
  // The tunnel is handed its resolvers separately from the process-wide hooks, so it needs checks
  // of its own, both here and after DNS is disabled.
  EXPECT_TRUE(tunnel::Default()->GetDNS().MainResolver);
  EXPECT_TRUE(tunnel::Default()->GetDNS().Mapper);

  // Disabling must clear everything the first apply installed; a hook left behind would keep
  // answering from the old configuration.
  Apply(MustParse("dns: {enable: false}\n"));
  EXPECT_FALSE(resolver::MainResolverHook.Load());
  EXPECT_FALSE(resolver::EnhancerHook.Load());
  EXPECT_FALSE(dns::relay::CurrentService());
  EXPECT_FALSE(resolver::ProxyServerResolverHook.Load());
  EXPECT_FALSE(resolver::DirectResolverHook.Load());
  EXPECT_EQ(dns::server::ServedAddress(), "");
  EXPECT_FALSE(tunnel::Default()->GetDNS().MainResolver);
}

TEST_F(ExecutorTest, ProviderLoadsRunInTheBackgroundAndOnlySuccessesReachTheHook) {
  std::mutex mu;
  std::set<std::string> loaded;
  // Runs on the provider tasks while the test thread polls, hence the lock around the set.
  SetProviderLoadedHook([&](const std::string& name) {
    std::lock_guard lock(mu);
    loaded.insert(name);
  });
  { std::ofstream(home_ / "good.yaml") << "proxies:\n  - {name: p1, type: direct}\n"; }
  Apply(MustParse(R"(proxy-providers:
  good: {type: file, path: ./good.yaml, health-check: {enable: false, interval: 60}}
  missing: {type: file, path: ./missing.yaml, health-check: {enable: false, interval: 60}}
rule-providers:
  ads: {type: inline, behavior: domain, payload: ["+.ads.example"]}
)"));
  const auto start = std::chrono::steady_clock::now();
  // The apply returns while loads are still running, so the result is polled for. The lock is
  // released before each sleep to let the hook in.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (loaded.contains("good") && loaded.contains("ads")) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - start, 8s) << "the loads did not finish";
    std::this_thread::sleep_for(10ms);
  }
  // Absence can't be waited for: the pause gives a wrong call for "missing" time to arrive before
  // the set is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  EXPECT_FALSE(loaded.contains("missing"));
  // The hook refers to this case's locals, so it is taken out before they go out of scope.
  SetProviderLoadedHook(nullptr);
}

TEST_F(ExecutorTest, FirewallRulesWithTunOrWithoutTProxyPortEndTheProcess) {
  // The runtime's threads may already be running, and a plain fork copies only the calling one.
  // This style starts the binary afresh and runs it up to the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string doc, text;
  };
  for (const Case& c : {
           Case{"iptables: {enable: true}\ntproxy-port: 7893\ntun: {enable: true}\n",
                "when tun is enabled, iptables cannot be set automatically"},
           Case{"iptables: {enable: true}\ntproxy-port: 0\n", "tproxy-port must be greater than zero"},
           Case{"iptables: {enable: true, dns-redirect: true}\ntproxy-port: 7893\n", "DNS server must be enable"},
       }) {
    auto cfg = MustParse(c.doc);
    // The exit ends only the child process, so the loop goes on to the next document.
    EXPECT_EXIT(updateIPTables(cfg), ::testing::ExitedWithCode(2), "") << c.doc;
  }
  // Disabled: nothing happens.
  updateIPTables(MustParse("tproxy-port: 0\n"));
}

// Each statement runs in a child process of its own network namespace: nothing reaches the host.
TEST_F(ExecutorTest, FirewallRulesAreSetByAnApplyAndRemovedByTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs a body on a thread moved into a new network namespace and turns its result into the exit
  // status. A new namespace has its loopback down, so that is brought up first. Status 3 means the
  // set-up failed, which sets it apart from a failed check (1) and from the firewall step's own
  // exit (2).
  auto inOwnNamespace = [](const std::function<int()>& body) {
    if (::unshare(CLONE_NEWNET) != 0 || !cmd::Exec({"ip", "link", "set", "lo", "up"})) std::_Exit(3);
    std::_Exit(body());
  };
  auto policyRule = [] {
    auto rules = cmd::Exec({"ip", "-f", "inet", "rule", "show"});
    // The mark is printed in hexadecimal and the table in decimal, but they are the same number:
    // 0x2d0 is 2*256 + 13*16 = 720.
    return rules && rules->find("fwmark 0x2d0 lookup 720") != std::string::npos;
  };
  EXPECT_EXIT(inOwnNamespace([&] {
                updateIPTables(MustParse("iptables: {enable: true, dns-redirect: false}\ntproxy-port: 7893\n"));
                // The document names no routing mark, so 2158 comes from the firewall step itself.
                if (!policyRule() || dialer::GlobalRoutingMark.load() != 2158) return 1;
                // This document has no iptables section, yet the call has to remove the rule and
                // put the mark back to 0, both left by the call before it.
                updateIPTables(MustParse("tproxy-port: 7893\n"));
                return policyRule() || dialer::GlobalRoutingMark.load() != 0 ? 1 : 0;
              }),
              ::testing::ExitedWithCode(0), "");
  // A port beyond 16 bits would wrap to another port in the rules.
  EXPECT_EXIT(inOwnNamespace([] {
                // 72429 - 65536 = 6893 is the port that would end up in the rules. The step must
                // exit with 2 instead; reaching the return ends the child with 0 and fails the
                // case.
                updateIPTables(MustParse("iptables: {enable: true, dns-redirect: false}\ntproxy-port: 72429\n"));
                return 0;
              }),
              ::testing::ExitedWithCode(2), "");
}

TEST(Executor, ASnifferThatFailsToBuildIsAnnouncedByItsSwitchAndStaysOff) {
  const std::string kBuilder = "Sniffer name[Unknown] is error";  // the dispatcher's own line
  const std::string kFailed = "initial sniffer failed, err:unsupported sniffer";
  struct Case {
    bool enable;
    bool known;
    std::vector<std::string> lines;  // info and warning lines, in order
    bool sniffing;
  };
  // The last line follows the Enable switch alone, so an enabled sniffer that failed to build is
  // still announced as loaded and working. Only IsSniffing tells the two apart: it is true in the
  // one case that is both enabled and known.
  const Case cases[] = {
      {true, false, {kBuilder, kFailed, "Sniffer is loaded and working"}, false},
      {false, false, {kBuilder, kFailed, "Sniffer is closed"}, false},
      {true, true, {"Sniffer is loaded and working"}, true},
      {false, true, {"Sniffer is closed"}, false},
  };
  for (const auto& c : cases) {
    auto cfg = std::make_shared<sniffer::Config>();
    cfg->Enable = c.enable;
    cfg->Sniffers[c.known ? api::sniffer::Type::HTTP : static_cast<api::sniffer::Type>(99)] = {};
    // Subscribed before the step runs, since the lines compared below are those that reach this
    // subscription.
    auto sub = log::Subscribe();
    (void)log::testing::LinesUpToNow(sub);  // lines of earlier cases still on their way
    updateSniffer(cfg);
    const std::vector<std::string> got = log::testing::LinesUpToNow(sub);
    log::UnSubscribe(sub);
    EXPECT_EQ(got, c.lines) << c.enable << c.known;
    EXPECT_EQ(tunnel::IsSniffing(), c.sniffing) << c.enable << c.known;
  }
}

TEST(Executor, ConfigFilesAreReadPlain) {
  const fs::path dir = fs::temp_directory_path() / ("zelk_exec_read_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string missing = (dir / "absent.yaml").string();
  auto r = ParseWithPath(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stat " + missing + ": No such file or directory");
  // The kind is checked besides the text, so callers can tell a missing file without comparing
  // messages.
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound));
  const std::string empty = (dir / "empty.yaml").string();
  std::ofstream(empty).close();
  EXPECT_EQ(ParseWithPath(empty).error().Message(), "configuration file " + empty + " is empty");
  const std::string good = (dir / "good.yaml").string();
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // parse reads it.
  std::ofstream(good) << "mixed-port: 7999\n";
  auto ok = ParseWithPath(good);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->General->MixedPort, 7999);
  fs::remove_all(dir);
}

// The cache file is opened ahead of the apply only for a document that stores selections, and
// without any other call for it. Run in a process of its own, where nothing opened it before.
TEST(Executor, TheCacheFileIsOpenedAheadOnlyForADocumentThatStoresSelections) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Status 0 means the file appeared, 1 that it did not within the deadline, and 2 that the two
  // documents do not differ in storing selections as the case assumes. The open runs on another
  // thread, which is why the child polls for the file.
  EXPECT_EXIT(
      {
        const fs::path dir = fs::temp_directory_path() / ("zelk_exec_ahead_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        api::Path().SetHomeDir(dir.string());
        const fs::path file = api::Path().Cache();
        auto off = config::UnmarshalRawConfig("profile: {store-selected: false}\n");
        auto on = config::UnmarshalRawConfig("mixed-port: 7999\n");
        if (!off || !on || off->Profile.StoreSelected || !on->Profile.StoreSelected) std::_Exit(2);
        OpenCacheFileAhead(*off);
        // Had the first call used up the one opening, the second would do nothing and the file
        // would never appear.
        OpenCacheFileAhead(*on);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        const bool opened = fs::exists(file);
        std::error_code ec;
        fs::remove_all(dir, ec);
        std::_Exit(opened ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An endless file is refused at the size limit instead of filling the memory.
TEST(Executor, ConfigFilesHaveASizeLimit) {
  // The device never reports an end, so the read has to stop by counting the bytes it has taken.
  auto r = readConfig("/dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("configuration file /dev/zero is larger than {} bytes", kMaxConfigSize));
}

}  // namespace
}  // namespace zelk::executor
