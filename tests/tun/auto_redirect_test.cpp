// The TUN inbound's auto-redirect and routing filters in a namespace pair the test makes:
// curl's TCP is redirected by the firewall (nftables, or iptables with nftables off) to the
// inbound's redirect listener and reaches the origin, UDP still crosses the device, and the
// firewall and policy rules are gone after Close and after a kill -9 and the next start.
// Strict routing and the user, port and interface filters decide which traffic enters.
// Needs root and /dev/net/tun (skipped otherwise).
#include <net/if.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/direct.h"
#include "kernel/adapter/proxy.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/listener/sing_tun/listener.h"
#include "kernel/listener/sing_tun/netns_test_support.h"
#include "kernel/listener/testing/fake_tunnel.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk {
namespace {

using listener::testing::Loop;
using namespace listener::sing_tun::testing;
using listener::sing_tun::Listener;
using tun::redirect::Backend;

// Hands everything to the real tunnel and remembers the inbound kind of each connection; as
// the rule-provider view it offers the providers it is given.
class KindRecorder final : public api::Tunnel, public api::provider::Tunnel {
 public:
  explicit KindRecorder(api::TunnelPtr inner) : inner_(std::move(inner)) {}
  // Not a coroutine itself: the kind is noted as soon as this is called, and the inner tunnel's
  // task is passed on to the caller.
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr m) override {
    {
      // The kind has to be read before m is moved away below. The inner block ends the lock first,
      // so the inner tunnel's work does not run under mu_.
      std::lock_guard l(mu_);
      kinds_.push_back(m->Type);
    }
    return inner_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(api::UDPPacketPtr p, api::MetadataPtr m) override {
    {
      std::lock_guard l(mu_);
      kinds_.push_back(m->Type);
    }
    inner_->HandleUDPPacket(std::move(p), std::move(m));
  }
  api::NatTablePtr NatTable() override { return inner_->NatTable(); }
  // Returns a copy, so a test can compare the list while connections on the loop go on adding to
  // it.
  std::vector<api::Type> Kinds() {
    std::lock_guard l(mu_);
    return kinds_;
  }

  std::map<std::string, api::provider::ProxyProviderPtr> Providers() const override { return {}; }
  std::map<std::string, api::provider::RuleProviderPtr> RuleProviders() const override {
    std::lock_guard l(mu_);
    return rule_providers_;
  }
  // Hands out the one callback object, so a test can emit a rule set's new content to whoever
  // registered on it.
  utils::Callback<api::provider::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }
  // Keyed by name: adding a provider under a name already present replaces the earlier one.
  void AddRuleProvider(api::provider::RuleProviderPtr p) {
    std::lock_guard l(mu_);
    rule_providers_[p->Name()] = std::move(p);
  }

 private:
  api::TunnelPtr inner_;
  // Guards kinds_ and rule_providers_, which the handlers and the test's own code both reach;
  // mutable because the const RuleProviders locks it too.
  mutable std::mutex mu_;
  std::vector<api::Type> kinds_;
  std::map<std::string, api::provider::RuleProviderPtr> rule_providers_;
  utils::Callback<api::provider::RuleProviderPtr> callback_;
};

// The name is fixed and the addresses vary, so a second call with another range stands for new
// content of the same set, which is how the update test uses it.
api::provider::RuleProviderPtr AddressRuleSet(const char* cidr) {
  return rules::provider::NewInlineProvider("origin-net", api::provider::RuleBehavior::IPCIDR, {cidr}, {});
}

listener::config::Tun RedirectTun() {
  listener::config::Tun t;
  t.Enable = true;
  t.Stack = api::TUNStack::System;
  t.Inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.AutoRedirect = true;
  t.DNSHijack = {"any:53"};
  return t;
}

// The search resumes one character after the start of a match, so overlapping matches count: "aa"
// occurs twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// `as` goes straight in front of curl, so a non-empty prefix must end in a space. The time limit
// turns a lost connection into a failed comparison instead of a hang, and -s keeps progress and
// error text out of the way.
std::string Curl(const std::string& as = "", uint16_t port = kHTTPPort) {
  return Output(fmt::format("{}curl -s --max-time 4 http://{}:{}/", as, kOriginIP, port));
}
// User 65534 is the one the user filters below name. setpriv wants to be told what to do with the
// supplementary groups when it changes the group, hence --clear-groups.
constexpr const char* kAsNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

bool NeedTun() { return ::access("/dev/net/tun", R_OK | W_OK) == 0; }

// The redirect's firewall state, per back end: how many of our tables or jump rules exist.
struct Firewall {
  Backend backend;
  // Callers compare the count with exactly 1, so a duplicate is an error just as an absence is.
  // The newline in the nftables pattern ends the table's name, so a longer name with the same
  // beginning is not counted.
  size_t Installed() const {
    if (backend == Backend::kNftables) return Occurrences(Output("nft list tables 2>/dev/null"), "table inet pardus\n");
    return Occurrences(Output("iptables-save -t nat 2>/dev/null"),
                       "-A OUTPUT -m comment --comment pardus -j pardus_redirect");
  }
  // An inet table serves IPv4 and IPv6 together, so with nftables the same count answers for both;
  // iptables keeps its IPv6 rules apart, behind a tool of its own.
  size_t InstalledV6() const {
    if (backend == Backend::kNftables) return Installed();
    return Occurrences(Output("ip6tables-save -t nat 2>/dev/null"),
                       "-A OUTPUT -m comment --comment pardus -j pardus_redirect");
  }
  // Looks at both back ends whichever one is under test, and at every iptables table rather than
  // nat alone, so marks or chains left elsewhere are found too.
  bool Empty() const {
    return Output("nft list tables 2>/dev/null").find("inet pardus") == std::string::npos &&
           Output("iptables-save 2>/dev/null; ip6tables-save 2>/dev/null").find("pardus") == std::string::npos;
  }
};

// Gives "" when the rules are as before the start: none leads to table 2022, and the kernel's own
// rule is the single one for the main table. A forgotten pass-by rule for the output mark would
// make that a second "lookup main".
std::string RulesLeft() {
  const auto rules = Output("ip rule list");
  if (Occurrences(rules, "lookup 2022") != 0 || Occurrences(rules, "lookup main") != 1) return "rules left:\n" + rules;
  return "";
}

// Runs the scenario in this test's own namespace, joined to the origin's; skips where that
// cannot be made.
void InNamespacePair(const std::function<std::string()>& scenario) {
  // The skip returns from this helper, not from the test that called it, so callers keep this call
  // as their last statement.
  if (!NeedTun()) GTEST_SKIP() << "needs /dev/net/tun";
  auto r = zelk::testing::RunInNetns({"ip link set lo up"},
                                     [&](const zelk::testing::Runner& run) -> std::string {
                                       // Lives in the callback's frame, around the scenario, so
                                       // the origin is there for all of the scenario's requests. A
                                       // scenario reports by its string: "" is success, other text
                                       // is the failure.
                                       Origin origin;
                                       if (!origin.Start(run)) return "SKIP:origin set-up failed: " + origin.Failed();
                                       return scenario();
                                     },
                                     {});
  // Comes before the comparison because r.error then holds the reason for the skip, which would
  // otherwise count as a failure.
  if (r.skipped) GTEST_SKIP() << r.error;
  EXPECT_EQ(r.error, "");
}

class AutoRedirect : public ::testing::TestWithParam<Backend> {
 protected:
  template <class F>
  void Run(F scenario) {
    const Backend b = GetParam();
    InNamespacePair([&]() -> std::string {
      // Has to be set before the scenario makes its listener, since the back end is chosen there.
      // The first test checks that choice through AutoRedirectBackend.
      if (b == Backend::kIptables) ::setenv("DISABLE_NFTABLES", "1", 1);
      return scenario(Firewall{b});
    });
  }
};

TEST_P(AutoRedirect, TcpGoesThroughTheRedirectUdpThroughTheDeviceAndCloseLeavesNothing) {
  Run([](const Firewall& fw) -> std::string {
    Loop loop;
    auto recorder = std::make_shared<KindRecorder>(DirectTunnel(loop));
    auto t = RedirectTun();
    t.Inet6Address = {{*netio::ParseIP("fdfe:dcba:9876::1"), 126}};  // both families get the redirect
    auto l = Listener::New(loop.Executor(), recorder, {}, t);
    if (!l) return "New: " + l.error().Message();
    // Checked ahead of the firewall's state, because the counts below ask the tool of the expected
    // back end.
    if ((*l)->AutoRedirectBackend() != fw.backend) return "another firewall back end was chosen";
    if (fw.InstalledV6() != 1) return "no IPv6 redirect:\n" + Output("nft list ruleset; ip6tables-save");
    if ((*l)->Address().find("auto redir: true") == std::string::npos) return "address: " + (*l)->Address();
    if (fw.Installed() != 1) return "firewall while running:\n" + Output("nft list ruleset; iptables-save");
    // Priority 32768 comes after the kernel's own rules for the main and default tables (32766 and
    // 32767), so this one is consulted when those gave no route.
    if (Output("ip rule list").find("32768:\tfrom all lookup 2022") == std::string::npos)
      return "no fallback rule:\n" + Output("ip rule list");
    // 0x2024 is 8228 in decimal, the value that the mark tests compare GlobalRoutingMark with.
    // Traffic with this mark is routed by the main table and so stays off the device.
    if (Output("ip rule list").find("fwmark 0x2024 lookup main") == std::string::npos)
      return "no pass-by rule for the output mark:\n" + Output("ip rule list");

    // Sampled just before curl and compared before the UDP exchange, which is expected to cross
    // the device and would raise the count.
    const auto before = (*l)->PacketsAndWakeups().first;
    if (auto body = Curl(); body != kOriginBody) return "curl got: " + body;
    auto kinds = recorder->Kinds();
    if (kinds.size() != 1 || kinds[0] != api::Type::Redir) return "the curl connection was not redirected";
    // The device saw none of the TCP exchange.
    if ((*l)->PacketsAndWakeups().first != before) return "TCP packets crossed the device";
    if (auto echo = UdpExchange(kOriginIP, kUDPPort, "udp via device"); echo != "udp via device")
      return "udp echo got: " + echo;
    // The recorder still holds curl's entry, so the datagram has to be the second: Redir, then
    // Tun.
    kinds = recorder->Kinds();
    if (kinds.size() != 2 || kinds[1] != api::Type::Tun) return "the datagram did not cross the device";

    if (auto c = (*l)->Close(); !c) return "Close: " + c.error().Message();
    if (!fw.Empty()) return "firewall after close:\n" + Output("nft list ruleset; iptables-save");
    return RulesLeft();
  });
}

TEST_P(AutoRedirect, WhatAKilledProcessLeftIsReplacedAtTheNextStart) {
  Run([](const Firewall& fw) -> std::string {
    // The pipe tells the parent when the child's listener is up, so that the kill comes after the
    // rules exist.
    int ready[2];
    if (::pipe(ready) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      // The loop and the listener are made after the fork, in the child, because a fork copies no
      // other threads. The endless pause keeps both alive until SIGKILL, so no destructor gets to
      // remove the rules.
      Loop loop;
      auto l = Listener::New(loop.Executor(), DirectTunnel(loop), {}, RedirectTun());
      (void)!::write(ready[1], l ? "y" : "n", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so a child that dies early gives end of file, a
    // read of 0, and counts as not started.
    const bool started = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Judged after the child has been killed and reaped, so returning here leaves no process
    // behind.
    if (!started) return "the first process did not start its listener";
    // A precondition of the test: without leftovers, the restart would prove nothing about
    // replacing them.
    if (fw.Installed() != 1) return "the killed process left no firewall rules to clean";
    // The device goes away with the killed process, but perhaps not at once: waits at most 50
    // times 20 ms, one second, before the name is used again.
    for (int i = 0; i < 50 && ::if_nametoindex("zelk_cloud") != 0; ++i) ::usleep(20000);

    Loop loop;
    auto l = Listener::New(loop.Executor(), DirectTunnel(loop), {}, RedirectTun());
    if (!l) return "restart: " + l.error().Message();
    // Still one, not two: the new start has to replace the dead process's firewall state and not
    // add to it.
    if (fw.Installed() != 1) return "firewall after restart:\n" + Output("nft list ruleset; iptables-save");
    // Two rules lead to table 2022 while one such listener runs; a higher count would mean that
    // old rules stayed beside the new.
    if (Occurrences(Output("ip rule list"), "lookup 2022") != 2)
      return "rules after restart:\n" + Output("ip rule list");
    if (auto body = Curl(); body != kOriginBody) return "curl after restart got: " + body;
    (void)(*l)->Close();
    if (!fw.Empty()) return "firewall after close:\n" + Output("nft list ruleset; iptables-save");
    return RulesLeft();
  });
}

// With a route address set only its destinations enter the device (marked by the firewall);
// the kernel's own sockets carry the output mark, and a new content of the set takes effect.
TEST_P(AutoRedirect, MarkModeTakesOnlyTheRouteAddressSetAndFollowsItsUpdates) {
  Run([](const Firewall& fw) -> std::string {
    Loop loop;
    auto recorder = std::make_shared<KindRecorder>(DirectTunnel(loop));
    // Added before the listener is made, because an unknown set name makes New fail, as the claims
    // test below shows.
    recorder->AddRuleProvider(AddressRuleSet("10.9.0.0/24"));
    auto t = RedirectTun();
    t.RouteAddressSet = {"origin-net"};
    auto l = Listener::New(loop.Executor(), recorder, {}, t);
    if (!l) return "New: " + l.error().Message();
    // 8228 is 0x2024, the output mark. It is published process-wide so that the kernel's own
    // connections carry it and are not taken again.
    if (dialer::GlobalRoutingMark.load() != 8228) return "the output mark is not the process-wide routing mark";
    // Here the rule for the device's table asks for mark 0x2023, so unmarked packets do not match
    // it and keep their usual route.
    if (Output("ip rule list").find("fwmark 0x2023 lookup 2022") == std::string::npos)
      return "the device's rule does not ask for the input mark:\n" + Output("ip rule list");
    if (fw.Installed() != 1) return "no firewall";
    if (auto body = Curl(); body != kOriginBody) return "curl into the set got: " + body;
    if (recorder->Kinds() != std::vector<api::Type>{api::Type::Redir}) return "set destination not redirected";
    // The gateway is outside the set: refused there directly, never seen by the tunnel.
    (void)Output("curl -s --max-time 3 http://10.1.0.2:8080/");
    // The count must stay at the one entry of the earlier curl. What the gateway answered does not
    // matter, so its output is dropped.
    if (recorder->Kinds().size() != 1) return "a destination outside the set was taken";

    // The set now holds the gateway's network only.
    recorder->RuleUpdateCallback().Emit(loop.Executor(), AddressRuleSet("10.1.0.0/24"));
    // The update is emitted through the loop's executor, so the firewall is polled, at most 100
    // times 20 ms, two seconds.
    bool moved = false;
    for (int i = 0; i < 100 && !moved; ++i) {
      // The back ends keep the set in different places: a named nftables set, or the mangle table
      // of iptables.
      const auto listing = fw.backend == Backend::kNftables ? Output("nft list set inet pardus route4")
                                                            : Output("iptables-save -t mangle");
      // Both halves are needed: a listing with the new range that still shows the old one is an
      // update not yet finished.
      moved = listing.find("10.1.0.0/24") != std::string::npos && listing.find("10.9.0.0/24") == std::string::npos;
      if (!moved) ::usleep(20000);
    }
    if (!moved) return "the new set content did not reach the firewall";
    (void)Output("curl -s --max-time 3 http://10.1.0.2:8080/");
    // One entry from before the update and one new. Whether anything listens at the gateway is not
    // important, since being recorded is the proof.
    if (recorder->Kinds().size() != 2 || recorder->Kinds()[1] != api::Type::Redir)
      return "the new set's destination was not redirected";
    // The origin's body with the count still at 2 shows that the request arrived without passing
    // the tunnel.
    if (auto body = Curl(); body != kOriginBody || recorder->Kinds().size() != 2)
      return "the old set's destination did not go direct: " + body;

    (void)(*l)->Close();
    if (dialer::GlobalRoutingMark.load() != 0) return "routing mark not given back";
    if (!fw.Empty()) return "firewall after close";
    return RulesLeft();
  });
}

INSTANTIATE_TEST_SUITE_P(Backends, AutoRedirect, ::testing::Values(Backend::kNftables, Backend::kIptables),
                         [](const auto& info) {
                           // The test framework accepts letters, digits and underscores in these
                           // names, so the back ends get plain words.
                           return std::string(info.param == Backend::kNftables ? "Nftables" : "Iptables");
                         });

// Which way a curl went: into the TUN (the fake tunnel echoes the request, and the recorder
// counts it) or past it to the origin.
struct Way {
  // A command prefix such as kAsNobody, or "" to run curl as the test's own user.
  const char* as;
  uint16_t port;
  bool tunnel;
};
struct FilterCase {
  const char* name;
  // Applied on top of the base and mode settings. The ways are then tried in order against that
  // one listener.
  std::function<void(listener::config::Tun&)> set;
  std::vector<Way> ways;
};

// Routing rules only; the redirect after routing; the redirect with firewall marks (mark mode).
enum class Mode { kRoutes, kRedirect, kMarks };

// Starts a fresh listener for one case in one mode, tries its ways up to the first wrong one, and
// closes it. Returns "" if all went as expected and no rules stayed.
std::string CheckWays(const FilterCase& c, Mode mode) {
  Loop loop;
  // The fake tunnel answers with an echo and not the origin's page, so a request that went in
  // cannot pass for one that reached the origin.
  auto recorder = std::make_shared<KindRecorder>(std::make_shared<listener::testing::FakeTunnel>(loop.Executor()));
  recorder->AddRuleProvider(AddressRuleSet("10.9.0.0/24"));
  auto t = RedirectTun();
  t.AutoRedirect = mode != Mode::kRoutes;
  // Mark mode takes destinations in the route set alone, so the set has to hold the origin's
  // network for the filters to have something to decide.
  if (mode == Mode::kMarks) t.RouteAddressSet = {"origin-net"};
  c.set(t);
  auto l = Listener::New(loop.Executor(), recorder, {}, t);
  if (!l) return fmt::format("{}: New: {}", c.name, l.error().Message());
  std::string err;
  for (const auto& w : c.ways) {
    // Counted afresh for each way, since the recorder keeps the entries of the earlier ones.
    const size_t before = recorder->Kinds().size();
    const auto body = Curl(w.as, w.port);
    const bool tunneled = recorder->Kinds().size() > before;
    const bool direct = !tunneled && body == kOriginBody;
    // The two expectations are not mirror images: going in needs a recorded connection whatever
    // the body, while going direct also needs the origin's page. An empty body with nothing
    // recorded therefore fails a direct way.
    if (w.tunnel ? !tunneled : !direct) {
      err = fmt::format("{} (mode {}): curl {}to port {} should go {}; got {:?}", c.name, static_cast<int>(mode), w.as,
                        w.port, w.tunnel ? "into the tunnel" : "direct", body);
      break;
    }
  }
  (void)(*l)->Close();
  // The listener is closed by now even after a wrong way, so the next case can start; the rules
  // are looked at when the ways were right.
  return err.empty() ? RulesLeft() : err;
}

TEST(TunFilters, UserPortAndInterfaceFiltersDecideWhatEntersTheTunnel) {
  // The user cases set the test's own user against 65534, which is the upper end of 65000:65534
  // and expected to count as inside. The origin need not serve kHTTPPort + 1, because the fake
  // tunnel takes that connection itself.
  const std::vector<FilterCase> cases = {
      {"no filter", [](auto&) {}, {{"", kHTTPPort, true}, {kAsNobody, kHTTPPort, true}}},
      {"exclude-uid", [](auto& t) { t.ExcludeUID = {65534}; }, {{"", kHTTPPort, true}, {kAsNobody, kHTTPPort, false}}},
      {"include-uid-range",
       [](auto& t) { t.IncludeUIDRange = {"65000:65534"}; },
       {{"", kHTTPPort, false}, {kAsNobody, kHTTPPort, true}}},
      {"exclude-dst-port",
       [](auto& t) { t.ExcludeDstPort = {kHTTPPort}; },
       {{"", kHTTPPort, false}, {"", kHTTPPort + 1, true}}},
      {"exclude-interface lo", [](auto& t) { t.ExcludeInterface = {"lo"}; }, {{"", kHTTPPort, false}}},
      {"include-interface of forwarded traffic only",
       [](auto& t) { t.IncludeInterface = {"zt_veth0"}; },
       {{"", kHTTPPort, false}}},
  };
  InNamespacePair([&]() -> std::string {
    // Six cases in three modes make 18 listeners, one after another in the same namespace, and the
    // first failure ends the run.
    for (Mode mode : {Mode::kRoutes, Mode::kRedirect, Mode::kMarks})
      for (const auto& c : cases)
        if (auto e = CheckWays(c, mode); !e.empty()) return e;
    return "";
  });
}

TEST(TunFilters, StrictRouteSendsAttachedNetworksThroughTheDeviceAndRefusesTheOtherFamily) {
  InNamespacePair([&]() -> std::string {
    Loop loop;
    auto t = RedirectTun();
    // Leaves the routing rules alone to decide, so the route lookups below show their effect
    // without the firewall.
    t.AutoRedirect = false;
    // Without strict routing the gateway's network stays on its own link.
    {
      // The inner block closes and destroys this listener before the strict one claims the same
      // device name.
      auto l = Listener::New(loop.Executor(), DirectTunnel(loop), {}, t);
      if (!l) return "New: " + l.error().Message();
      // "ip route get" asks the kernel for its routing decision and sends nothing, so the gateway
      // need not answer.
      if (Output("ip route get 10.1.0.2").find("dev zt_veth0") == std::string::npos)
        return "attached network left its link: " + Output("ip route get 10.1.0.2");
      (void)(*l)->Close();
    }
    t.StrictRoute = true;
    auto l = Listener::New(loop.Executor(), DirectTunnel(loop), {}, t);
    if (!l) return "strict New: " + l.error().Message();
    // A suppress_prefixlength rule consults the main table but ignores its default route, which is
    // what keeps attached networks on their links. Strict routing has to do without it.
    if (Output("ip rule list").find("suppress_prefixlength") != std::string::npos)
      return "strict routing kept the main table's attached networks:\n" + Output("ip rule list");
    if (Output("ip route get 10.1.0.2").find("dev zelk_cloud") == std::string::npos)
      return "attached network not through the device: " + Output("ip route get 10.1.0.2");
    // The device has an IPv4 address only, so IPv6 could otherwise leave around it; the rule
    // refuses that family outright.
    if (Output("ip -6 rule list").find("9003:\tfrom all unreachable") == std::string::npos)
      return "IPv6 not refused:\n" + Output("ip -6 rule list");
    if (auto body = Curl(); body != kOriginBody) return "curl with strict routing got: " + body;
    (void)(*l)->Close();
    if (Output("ip -6 rule list").find("unreachable") != std::string::npos)
      return "refusal left after close:\n" + Output("ip -6 rule list");
    return RulesLeft();
  });
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// Failures after the firewall's creation leave nothing behind and keep others' claims; a
// reload takes the routing mark back.
TEST(AutoRedirectClaims, FailuresLeaveNothingAndReloadTakesTheMarkBack) {
  InNamespacePair([&]() -> std::string {
    Loop loop;
    auto recorder = std::make_shared<KindRecorder>(std::make_shared<listener::testing::FakeTunnel>(loop.Executor()));
    recorder->AddRuleProvider(AddressRuleSet("10.9.0.0/24"));
    recorder->AddRuleProvider(
        rules::provider::NewInlineProvider("names", api::provider::RuleBehavior::Domain, {"example.com"}, {}));
    // Only Empty is called on this, and Empty looks at both back ends, so the one named here makes
    // no difference.
    const Firewall fw{Backend::kNftables};
    struct Case {
      std::function<void(listener::config::Tun&)> set;
      // The process-wide mark as it stands before the start, where 1234 plays another owner's
      // claim. It must be unchanged after the refusal.
      int32_t markBefore;
      const char* error;
    } cases[] = {
        {[](auto& t) { t.RouteAddressSet = {"nope"}; }, 0, "parse route-address-set: rule-set not found: nope"},
        {[](auto& t) {
           // The first name exists and the second does not, so this start fails after one set has
           // already been found.
           t.RouteExcludeAddressSet = {"origin-net", "nope"};
         },
         0, "parse route-exclude_address-set: rule-set not found: nope"},
        {[](auto& t) { t.RouteAddressSet = {"origin-net"}; }, 1234,
         "not allowed setting global routing-mark when working with autoRedirectMarkMode"},
    };
    for (const auto& c : cases) {
      auto t = RedirectTun();
      c.set(t);
      dialer::GlobalRoutingMark = c.markBefore;
      auto l = Listener::New(loop.Executor(), recorder, {}, t);
      // The error is read only when New failed, because || stops at a listener that started. The
      // whole message has to match.
      if (l || l.error().Message() != c.error) return std::string("not refused with: ") + c.error;
      if (dialer::GlobalRoutingMark.load() != c.markBefore) return "another's routing mark was changed";
      if (::if_nametoindex("zelk_cloud") != 0 || !fw.Empty()) return std::string("left behind after: ") + c.error;
      if (auto e = RulesLeft(); !e.empty()) return e;
    }
    // The last case left 1234 behind, which would make the next start in mark mode fail as well.
    dialer::GlobalRoutingMark = 0;

    // A rule set of names gives no addresses: the route set is empty and nothing is taken.
    auto t = RedirectTun();
    t.RouteAddressSet = {"names"};
    auto l = Listener::New(loop.Executor(), recorder, {}, t);
    if (!l) return "New with a set of names: " + l.error().Message();
    // nft prints an "elements" part for a set only when it has members, so its absence means that
    // the set is empty.
    if (Output("nft list set inet pardus route4").find("elements") != std::string::npos)
      return "a set of names gave addresses";
    // Both are needed: the origin's page shows that the request arrived, and the empty recorder
    // that it did not go through the tunnel.
    if (auto body = Curl(); body != kOriginBody || !recorder->Kinds().empty()) return "curl was taken: " + body;
    dialer::GlobalRoutingMark = 0;  // released by somebody else
    (*l)->OnReload();
    if (dialer::GlobalRoutingMark.load() != 8228) return "reload did not take the mark back";
    (void)(*l)->Close();
    if (dialer::GlobalRoutingMark.load() != 0) return "mark not given back";
    return RulesLeft();
  });
}

}  // namespace
}  // namespace zelk

namespace zelk {
namespace {

// A connection straight to the redirect listener (not redirected to it) is closed instead of
// being served back to the listener itself.
TEST(AutoRedirectClaims, AConnectionStraightToTheRedirectListenerIsRefused) {
  InNamespacePair([&]() -> std::string {
    Loop loop;
    auto recorder = std::make_shared<KindRecorder>(std::make_shared<listener::testing::FakeTunnel>(loop.Executor()));
    auto l = Listener::New(loop.Executor(), recorder, {}, RedirectTun());
    if (!l) return "New: " + l.error().Message();
    const auto listing = Output("nft list chain inet pardus output_redirect");
    const auto at = listing.find("redirect to :");
    if (at == std::string::npos) return "no redirect rule: " + listing;
    // 13 is the length of "redirect to :", so this points at the first digit, and atoi stops at
    // the first character that is not one: "redirect to :41234" gives 41234.
    const int port = std::atoi(listing.c_str() + at + 13);
    const auto got = Output(fmt::format("curl -s --max-time 3 http://127.0.0.1:{}/", port));
    // Refused means no reply at all and nothing handed to the tunnel; the fake tunnel would have
    // echoed the request.
    if (!got.empty() || !recorder->Kinds().empty()) return "served: " + got;
    (void)(*l)->Close();
    return "";
  });
}

}  // namespace
}  // namespace zelk
