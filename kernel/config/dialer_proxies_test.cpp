/*
 * Tests the chain checks at two levels. Whole tables of stub outbounds go through
 * validateDialerProxies and are judged by the error text, while hand-written link tables go
 * straight to the walking function, where the names it collected can be compared too. The last
 * test uses a very long chain to show that the walk's depth is not bound by the stack.
 */
#include "kernel/config/dialer_proxies.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace zelk::config {
namespace {

// An outbound that only reports its name and the proxy it dials through.
class ChainedProxy final : public api::Proxy {
 public:
  ChainedProxy(std::string name, std::string dialer) : name_(std::move(name)) { info_.DialerProxy = std::move(dialer); }
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr) override {
    co_return Fail(Error("not dialable"));
  }
  bool IsL3Protocol(const api::Metadata&) override { return false; }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    co_return Fail(Error("not dialable"));
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  // The check reads the dialer name from here; the other overrides exist to make the class
  // concrete and return fixed or empty answers.
  api::ProxyInfo ProxyInfo() const override { return info_; }
  bool SupportUDP() const override { return false; }
  bool SupportUOT() const override { return false; }
  api::AdapterType Type() const override { return api::AdapterType::Socks5; }
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }
  api::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<api::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, api::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  netio::Task<Result<uint16_t>> URLTest(Context, std::string, api::StatusRanges) override {
    co_return Fail(Error("not testable"));
  }

 private:
  std::string name_;
  api::ProxyInfo info_;
};

// "name>dialer" or "name" per outbound.
ProxyTable Table(std::vector<std::pair<std::string, std::string>> chains) {
  ProxyTable table;
  for (auto& [name, dialer] : chains) {
    // Keyed by name, so a name listed twice would keep only its last dialer.
    table[name] = std::make_shared<ChainedProxy>(name, dialer);
  }
  return table;
}

TEST(ValidateDialerProxies, FindsMissingTargetsAndCycles) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> chains;
    std::vector<std::string> errors;  // any of these; none when it passes
  };
  // In the last case X is not part of the loop, yet its walk X, Y, Z, Y meets Y twice, so naming X
  // is accepted as well as either member of the loop.
  const Case cases[] = {
      {"no chains", {{"DIRECT", ""}, {"a", ""}}, {}},
      {"a chain to its end", {{"X", "Y"}, {"Y", "Z"}, {"Z", "DIRECT"}, {"DIRECT", ""}}, {}},
      {"two outbounds through one", {{"X", "Z"}, {"Y", "Z"}, {"Z", ""}}, {}},
      {"an undefined target", {{"X", "nowhere"}, {"DIRECT", ""}}, {"proxy [X] dialer-proxy [nowhere] not found"}},
      {"dialing through itself", {{"X", "X"}}, {"proxy [X] has circular dialer-proxy dependency"}},
      {"X through Y, Y through Z, Z through Y",
       {{"X", "Y"}, {"Y", "Z"}, {"Z", "Y"}},
       {"proxy [X] has circular dialer-proxy dependency", "proxy [Y] has circular dialer-proxy dependency",
        "proxy [Z] has circular dialer-proxy dependency"}},
  };
  for (const auto& c : cases) {
    auto r = validateDialerProxies(Table(c.chains));
    if (c.errors.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().Message();
      continue;
    }
    // Stops the test here on an unexpected success, because the next check reads the error.
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r.error().Message()), c.errors.end())
        << c.what << ": " << r.error().Message();
  }
}

TEST(ValidateDialerProxies, HasCycleFollowsTheChainFromItsStart) {
  // "y" has no entry of its own, which is how a chain ends; "b" and "c" point at each other, and
  // "a" leads into that loop from outside.
  const DialerChainTable chains = {{"a", "b"}, {"b", "c"}, {"c", "b"}, {"x", "y"}};
  struct Case {
    const char* start;
    bool cycle;
    std::set<std::string> walked;
  };
  const Case cases[] = {
      {"a", true, {"a", "b", "c"}},
      {"c", true, {"b", "c"}},
      {"x", false, {"x", "y"}},
      {"y", false, {"y"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> visited;
    std::set<std::string> path;
    EXPECT_EQ(validateDialerProxiesHasCycle(c.start, chains, visited, path), c.cycle) << c.start;
    // The walk only goes forward, so starting at "c" never collects "a". The name that closes the
    // loop is already in the set and adds nothing.
    EXPECT_EQ(visited, c.walked) << c.start;
  }
}

TEST(ValidateDialerProxies, ALongChainIsWalkedWithoutRecursion) {
  DialerChainTable chains;
  const int n = 50000;
  // Links p0 to p1 and so on up to p49999 to p50000. The last name has no entry, so the first walk
  // ends without a cycle after 50001 names.
  for (int i = 0; i < n; ++i) chains[fmt::format("p{}", i)] = fmt::format("p{}", i + 1);
  std::set<std::string> visited;
  std::set<std::string> path;
  EXPECT_FALSE(validateDialerProxiesHasCycle("p0", chains, visited, path));
  // Joins the end back to the start, so the repeat shows up only after the whole chain has been
  // walked.
  chains[fmt::format("p{}", n)] = "p0";
  visited.clear();
  // Without clearing, path would still hold p0 from the first walk and the call would return true
  // at once, proving nothing about the loop.
  path.clear();
  EXPECT_TRUE(validateDialerProxiesHasCycle("p0", chains, visited, path));
}

}  // namespace
}  // namespace zelk::config
