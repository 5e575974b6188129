/*
 * Checks the hash and key helpers against fixed values, then drives whole groups over fake
 * members. LBFixture builds a group with members named A, B, C and onwards and keeps them, so a
 * test can switch their liveness after the group exists. Its Dial runs a real DialContext and
 * gives the name of the member that served, which the strategy tests compare.
 */
#include "kernel/adapter/outboundgroup/loadbalance.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/text.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;
using zelk::testing::RunTask;

TEST(LoadBalanceTest, JumpHashVectors) {
  // Computed with an independent implementation of the published algorithm.
  struct Case {
    uint64_t key;
    int32_t buckets;
    int32_t want;
  };
  // One bucket can only give 0, and the all-ones key makes the multiplication overflow, which has
  // to wrap as unsigned arithmetic does.
  for (const auto& c : std::vector<Case>{{0, 1, 0},
                                         {1, 10, 6},
                                         {42, 7, 2},
                                         {0xdeadbeefcafebabeULL, 1000, 144},
                                         {~uint64_t{0}, 3, 2},
                                         {123456789, 2, 0}}) {
    EXPECT_EQ(jumpHash(c.key, c.buckets), c.want) << c.key;
  }
}

// An empty text leaves that address unset, which is how the cases reach the later fallbacks of
// getKey.
api::Metadata Dest(std::string host, std::string dst = "", std::string src = "") {
  api::Metadata m;
  m.Host = std::move(host);
  if (!dst.empty()) m.DstIP = netio::ParseIP(dst);
  if (!src.empty()) m.SrcIP = netio::ParseIP(src);
  return m;
}

TEST(LoadBalanceTest, Keys) {
  const std::vector<std::pair<api::Metadata, std::string>> cases = {
      {Dest("www.example.co.uk"), "example.co.uk"},
      {Dest("a.b.example.com", "1.1.1.1"), "example.com"},
      {Dest("10.0.0.9", "1.1.1.1"), "10.0.0.9"},
      {Dest("2001:db8::1"), "2001:db8::1"},
      {Dest("co.uk", "5.6.7.8"), "5.6.7.8"},
      {Dest("", "5.6.7.8"), "5.6.7.8"},
      {Dest(""), ""},
  };
  for (const auto& [md, want] : cases) EXPECT_EQ(getKey(md), want) << md.Host;
  // The two parts are joined without a separator, and a missing source still adds its fixed text.
  EXPECT_EQ(getKeyWithSrcAndDst(Dest("x.example.com", "", "192.168.1.2")), "192.168.1.2example.com");
  EXPECT_EQ(getKeyWithSrcAndDst(Dest("x.example.com")), "invalid IPexample.com");
}

struct LBFixture : ::testing::Test {
  // Clears the old members first, so that members[i] is position i of the newest group. The
  // provider gets the same fake objects, so later SetAlive calls reach the group.
  std::shared_ptr<LoadBalance> Make(const std::string& strategy, int n) {
    members.clear();
    for (int i = 0; i < n; ++i) members.push_back(Member(std::string(1, char('A' + i))));
    auto g = NewLoadBalance(strategy, Member("COMPATIBLE"), {Provider(members)}, Common());
    EXPECT_TRUE(g);
    return *g;
  }
  // Goes through the full dial and so picks with touch set, which moves a round-robin group on by
  // one.
  std::string Dial(const std::shared_ptr<LoadBalance>& g, const api::Metadata& md = NoMetadata()) {
    auto conn = RunTask([&] { return g->DialContext({}, std::make_shared<api::Metadata>(md)); });
    EXPECT_TRUE(conn);
    return conn ? (*conn)->Chains().Last() : "";
  }
  std::vector<FakeProxyPtr> members;
};

TEST_F(LBFixture, RoundRobinSkipsDeadMembers) {
  struct Case {
    std::vector<bool> alive;
    std::vector<std::string> want;
  };
  // In the second row the position is 1 after A; B is dead, so C serves and the position wraps to
  // 0, giving A, C, A, C. With nobody alive the front serves each time.
  const std::vector<Case> cases = {
      {{true, true, true}, {"A", "B", "C", "A", "B"}},
      {{true, false, true}, {"A", "C", "A", "C"}},
      {{false, false, false}, {"A", "A", "A"}},
  };
  for (const auto& c : cases) {
    // A new group for each row starts again at position 0.
    auto g = Make("round-robin", 3);
    for (size_t i = 0; i < 3; ++i) members[i]->SetAlive(c.alive[i]);
    std::vector<std::string> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      (void)g->IsL3Protocol(NoMetadata());  // never moves the position
      got.push_back(Dial(g));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(LBFixture, ConsistentHashingKeysByRegistrableDomain) {
  // The empty name has to behave like the named default.
  for (const std::string strategy : {"", "consistent-hashing"}) {
    auto g = Make(strategy, 16);
    std::set<std::string> used;
    for (int i = 0; i < 40; ++i) {
      const std::string domain = "site" + std::to_string(i) + ".co.uk";
      const std::string first = Dial(g, Dest("www." + domain));
      // Both hosts reduce to the same registrable domain, for example site0.co.uk, so they have to
      // reach the same member.
      EXPECT_EQ(Dial(g, Dest("img.cdn." + domain)), first) << domain;
      used.insert(first);
    }
    // A loose bound: it catches keys that collapse to the shared suffix co.uk, which would use a
    // single member, without demanding an even spread.
    EXPECT_GT(used.size(), 8u) << "40 domains spread over 16 members";
  }
}

TEST_F(LBFixture, ConsistentHashingRetriesTheNextKeys) {
  auto g = Make("consistent-hashing", 8);
  const auto md = Dest("www.example.org");
  // Builds the key as the strategy does, so the test can foresee which member each probe hits.
  const uint64_t key = utils::MapHash("example.org");
  members[jumpHash(key, 8)]->SetAlive(false);
  // The next key whose member is alive serves.
  int want = -1;
  // Covers key + 1 to key + 4, the four probes left after the first has met the dead member.
  for (uint64_t k = key + 1; k < key + 5 && want < 0; ++k) {
    if (members[jumpHash(k, 8)]->AliveForTestUrl("")) want = jumpHash(k, 8);
  }
  // If those four probes all hit the dead member, the scan would decide instead and the
  // expectation below would not apply.
  ASSERT_GE(want, 0);
  EXPECT_EQ(Dial(g, md), members[want]->Name());

  for (auto& m : members) m->SetAlive(false);
  // Index 6 is the member named G. It is found either by a probe or by the scan that follows.
  members[6]->SetAlive(true);
  EXPECT_EQ(Dial(g, md), "G") << "the only live member";
  members[6]->SetAlive(false);
  EXPECT_EQ(Dial(g, md), "A") << "nobody alive: the first member";
}

TEST_F(LBFixture, StickySessionsKeepTheirMember) {
  auto g = Make("sticky-sessions", 8);
  std::set<std::string> bySource;
  for (int src = 1; src <= 20; ++src) {
    const auto md = Dest("api.example.com", "", "10.0.0." + std::to_string(src));
    const std::string first = Dial(g, md);
    // Another host under example.com with the same source gives the same key, so the cached
    // position has to answer.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Dial(g, Dest("www.example.com", "", md.SrcIP->to_string())), first);
    bySource.insert(first);
  }
  // First picks depend on the clock, so the test asks only for more than one member among the 20
  // sources.
  EXPECT_GT(bySource.size(), 1u) << "different sources map elsewhere";

  const auto md = Dest("x.test", "", "10.9.9.9");
  // With all members dead the pick falls to the front and stores position 0. Once they are alive
  // again that entry still leads to A, where a new session could land on any of the eight.
  for (auto& m : members) m->SetAlive(false);
  EXPECT_EQ(Dial(g, md), "A");
  for (auto& m : members) m->SetAlive(true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Dial(g, md), "A") << "position 0 was remembered";
}

// The strategy name is resolved before the group base is built, so the empty provider list plays
// no part in this error.
TEST(LoadBalanceTest, UnknownStrategyFails) {
  auto g = NewLoadBalance("random", Member("COMPATIBLE"), {}, Common());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "unsupported strategy: random");
}

TEST_F(LBFixture, JSONNowAndUDP) {
  auto g = Make("round-robin", 2);
  // UDP support follows the group's own option alone, so members without it change nothing.
  for (auto& m : members) m->SetUDP(false);
  EXPECT_TRUE(g->SupportUDP());
  EXPECT_EQ(g->Now(), "");
  auto j = nlohmann::json::parse(*g->MarshalJSON());
  // Comparing the whole object also fails on an extra key, such as one for a current member.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"LoadBalance","all":["A","B"],
      "testUrl":"http://test.invalid/204","expectedStatus":"*",
      "hidden":false,"icon":"","emptyFallback":"COMPATIBLE"})"));
  auto opt = Common();
  opt.DisableUDP = true;
  EXPECT_FALSE((*NewLoadBalance("", Member("COMPATIBLE"), {}, opt))->SupportUDP());
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
