/*
 * Runs queries through the whole handler chain, built by newHandler and wrapped in the service,
 * against a fake upstream that holds a table of answers and counts its exchanges. The tests tell
 * which stage answered by that count, by the address returned and by what FindHostByIP knows
 * afterwards. Fixture makes new pools for each test, so the first fake address of a test is
 * predictable. HostsFixture adds a hosts table in a process-wide variable, which its TearDown has
 * to clear again.
 */
#include "kernel/dns/server/middleware.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/dns/server/msg_util.h"
#include "kernel/dns/server/service.h"
#include "kernel/dns/server/test_resolver.h"

namespace zelk::dns::server {
namespace {

using message::type::A;
using message::type::AAAA;

IPAddr IP(const char* s) { return boost::asio::ip::make_address(s); }

// The id 77 and the 4096-byte EDNS size are marks that the tests look for in replies, to see which
// parts of the query came back.
message::Msg Query(std::string name, uint16_t qtype, bool edns = false) {
  message::Msg q;
  q.header.id = 77;
  q.header.recursion_desired = true;
  q.question.push_back({std::move(name), qtype, message::kClassINET});
  if (edns) {
    q.edns = message::Edns0{};
    q.edns->udp_size = 4096;
    q.edns->dnssec_ok = true;
  }
  return q;
}

// Records of other types, such as the CNAME of an alias, are left out, so a test that cares about
// them must also check the size of the answer.
std::vector<IPAddr> Addresses(const message::Msg& m) {
  std::vector<IPAddr> out;
  for (const auto& rr : m.answer) {
    if (auto* a = std::get_if<message::AData>(&rr.data)) out.push_back(boost::asio::ip::address_v4(a->addr));
    if (auto* a = std::get_if<message::AAAAData>(&rr.data)) out.push_back(boost::asio::ip::address_v6(a->addr));
  }
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<testing::FakeResolver> upstream = std::make_shared<testing::FakeResolver>();
  fakeip::PoolPtr pool4 = *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false);
  fakeip::PoolPtr pool6 = *fakeip::New(*fakeip::Prefix::Parse("fdfe:dcba:9876::1/64"), 1000, false);

  // The default skipper has no rules, so in fake-IP mode every host gets a fake address. The last
  // value given to NewEnhancer turns the hosts stage on; HostsEnhancer passes true there.
  ResolverEnhancerPtr Enhancer(api::DNSMode mode, bool ipv6 = true, int ttl = 1,
                               fakeip::SkipperPtr skipper = std::make_shared<fakeip::Skipper>()) {
    return NewEnhancer({ipv6, mode, pool4, pool6, std::move(skipper), ttl, false});
  }
  // Each call builds a new chain and service, yet what one query records is there for the next:
  // the pools and the mapping belong to the enhancer, not to the chain.
  Result<message::Msg> Serve(const ResolverEnhancer& e, message::Msg q) {
    auto service = NewService(newHandler(upstream, e));
    return zelk::testing::RunTask([&] { return service->ServeMsg(Context::Background(), q); });
  }
};

TEST_F(Fixture, NormalModeAsksTheResolverAndKeepsTheClientsQuestion) {
  // Upstream answers are keyed by the full name with its trailing dot, as it stands in the
  // question.
  upstream->answers["example.com."] = {IP("93.184.216.34")};
  auto e = Enhancer(api::DNSMode::Normal, false);
  auto r = Serve(*e, Query("example.com.", A));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->header.id, 77);
  EXPECT_TRUE(r->header.authoritative);
  EXPECT_EQ(Addresses(*r), std::vector{IP("93.184.216.34")});
  // IPv6 off: AAAA gets an empty success answer without an exchange.
  auto v6 = Serve(*e, Query("example.com.", AAAA));
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->answer.empty());
  EXPECT_EQ(v6->Rcode(), message::rcode::Success);
  EXPECT_TRUE(v6->header.authoritative && v6->header.recursion_available);
  // Two queries but one exchange: the AAAA query was answered by the resolver stage itself.
  EXPECT_EQ(upstream->exchanges.load(), 1);
  // Normal mode records no mapping.
  EXPECT_FALSE(e->FindHostByIP(IP("93.184.216.34")));
}

TEST_F(Fixture, ResolverErrorReachesTheCaller) {
  auto e = Enhancer(api::DNSMode::Normal);
  // The fake upstream fails for this name; its error must come back as the result and not as a
  // SERVFAIL message, which only the server's handler makes.
  auto r = Serve(*e, Query("fail.", A));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "upstream down");
  auto none = Serve(*e, message::Msg{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "at least one question is required");
}

// Follows a host both ways, from name to fake address and back, and checks that nothing goes
// upstream for the types the fake-IP stage answers.
TEST_F(Fixture, FakeIPAnswersAndMapsBack) {
  auto e = Enhancer(api::DNSMode::FakeIP, true, 0);  // TTL 0 becomes 1
  auto r = Serve(*e, Query("WWW.Example.com.", A));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].ttl, 1u);
  EXPECT_EQ(r->answer[0].name, "WWW.Example.com.");
  EXPECT_EQ(Addresses(*r), std::vector{IP("198.18.0.4")});
  EXPECT_TRUE(r->header.authoritative && r->header.recursion_available);
  // The query was in mixed case with a trailing dot; the host is kept in lower case without it.
  // That is why the AAAA query below can use another spelling for the same host.
  EXPECT_EQ(e->FindHostByIP(IP("198.18.0.4")), "www.example.com");
  auto r6 = Serve(*e, Query("www.example.com.", AAAA));
  ASSERT_TRUE(r6.has_value());
  EXPECT_EQ(Addresses(*r6), std::vector{IP("fdfe:dcba:9876::4")});
  for (uint16_t t : {message::type::HTTPS, message::type::SVCB}) {
    auto empty = Serve(*e, Query("www.example.com.", t));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->answer.empty());
  }
  EXPECT_EQ(upstream->exchanges.load(), 0);
  // Other types go on to the resolver.
  (void)Serve(*e, Query("www.example.com.", message::type::MX));
  EXPECT_EQ(upstream->exchanges.load(), 1);
}

// The EDNS size shows where the OPT record came from: 4096 is the query's own, copied by
// ReplyFromQuery, and 1232 belongs to a record added to an upstream reply that had none.
TEST_F(Fixture, FakeIPKeepsTheQueryOptRecordAndAddsOneForUpstreamReplies) {
  auto e = Enhancer(api::DNSMode::FakeIP);
  auto fake = Serve(*e, Query("a.example.", A, true));
  ASSERT_TRUE(fake.has_value() && fake->edns.has_value());
  EXPECT_EQ(fake->edns->udp_size, 4096);  // the query's own record came back
  auto skipper = std::make_shared<fakeip::Skipper>();
  skipper->Mode = api::FilterMode::WhiteList;  // empty whitelist: everything is real
  auto real = Enhancer(api::DNSMode::FakeIP, true, 1, skipper);
  upstream->answers["a.example."] = {IP("10.1.2.3")};
  auto r = Serve(*real, Query("a.example.", A, true));
  ASSERT_TRUE(r.has_value() && r->edns.has_value());
  EXPECT_EQ(r->edns->udp_size, 1232);
  // The added record still carries the DNSSEC flag that the query had set.
  EXPECT_TRUE(r->edns->dnssec_ok);
  EXPECT_EQ(Addresses(*r), std::vector{IP("10.1.2.3")});
}

// Takes one address of each kind: a private and an IPv6 address that must be recorded, and a
// loopback and a link-local one that must not.
TEST_F(Fixture, MappingRecordsGlobalUnicastAnswers) {
  upstream->answers["m.example."] = {IP("10.0.0.9"), IP("127.0.0.1"), IP("169.254.1.1"), IP("2001:db8::9")};
  for (auto mode : {api::DNSMode::RedirHost, api::DNSMode::Hosts}) {
    auto e = Enhancer(mode);
    ASSERT_TRUE(Serve(*e, Query("m.example.", A)).has_value());
    ASSERT_TRUE(Serve(*e, Query("m.example.", AAAA)).has_value());
    EXPECT_EQ(e->FindHostByIP(IP("10.0.0.9")), "m.example");
    EXPECT_EQ(e->FindHostByIP(IP("2001:db8::9")), "m.example");
    EXPECT_FALSE(e->FindHostByIP(IP("127.0.0.1")));
    EXPECT_FALSE(e->FindHostByIP(IP("169.254.1.1")));
    // In hosts mode the answers are recorded all the same, although MappingEnabled says false; the
    // chain goes by the mode being other than normal.
    EXPECT_EQ(e->MappingEnabled(), mode == api::DNSMode::RedirHost);
  }
}

// Checks which addresses count as fake, then what a new enhancer takes over from the one it
// replaces.
TEST(Enhancer, FakeAddressesAndPatchFrom) {
  auto pool = *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false);
  auto old = NewEnhancer({true, api::DNSMode::FakeIP, pool, nullptr, std::make_shared<fakeip::Skipper>(), 1, false});
  EXPECT_FALSE(old->IsFakeIP(IP("198.18.0.1")));
  EXPECT_FALSE(old->IsFakeIP(IP("198.18.255.255")));
  EXPECT_TRUE(old->IsFakeIP(IP("198.18.3.3")));
  EXPECT_FALSE(old->IsFakeIP(IP("198.19.0.3")));
  EXPECT_TRUE(old->IsFakeBroadcastIP(IP("198.18.255.255")));
  EXPECT_FALSE(old->IsFakeBroadcastIP(IP("198.18.0.1")));
  // Lookup assigns an address to the host, so the address exists in this pool from here on and
  // only here.
  const IPAddr given = pool->Lookup("kept.example");
  EXPECT_TRUE(old->IsExistFakeIP(given));
  old->InsertHostByIP(IP("10.9.9.9"), "mapped.example");

  // A second pool over the same range starts empty, so anything found after PatchFrom must have
  // been carried over: the pool's entries as well as the plain mapping.
  auto pool2 = *fakeip::New(*fakeip::Prefix::Parse("198.18.0.1/16"), 1000, false);
  auto fresh = NewEnhancer({true, api::DNSMode::FakeIP, pool2, nullptr, std::make_shared<fakeip::Skipper>(), 1, false});
  EXPECT_FALSE(fresh->FindHostByIP(given));
  fresh->PatchFrom(*old);
  EXPECT_EQ(fresh->FindHostByIP(given), "kept.example");
  EXPECT_EQ(fresh->FindHostByIP(IP("10.9.9.9")), "mapped.example");
  EXPECT_TRUE(fresh->FlushFakeIP().has_value());
  EXPECT_FALSE(fresh->IsExistFakeIP(given));

  // This enhancer is given the pool that holds the address, yet reports it as not fake: the mode
  // decides, not the presence of a pool.
  auto normal = NewEnhancer({true, api::DNSMode::Normal, pool, nullptr, nullptr, 1, false});
  EXPECT_FALSE(normal->FakeIPEnabled() || normal->MappingEnabled() || normal->IsFakeIP(given));
  EXPECT_FALSE(normal->GetMapping());
}

}  // namespace
}  // namespace zelk::dns::server

namespace zelk::dns::server {
namespace {

struct HostsFixture : Fixture {
  void SetUp() override {
    auto table = resolver::ParseHosts({{"static.example", {"10.1.1.1", "fd00::1", "10.1.1.2"}},
                                       {"only6.example", {"fd00::6"}},
                                       {"alias.example", {"target.example"}}},
                                      [] { return Result<std::vector<std::string>>{}; });
    ASSERT_TRUE(table.has_value()) << table.error().Message();
    // The table is global to the process. Left in place, it would answer queries in tests that run
    // later.
    resolver::DefaultHosts.Store(*table);
    upstream->answers["target.example."] = {IP("10.5.5.5")};
  }
  void TearDown() override { resolver::DefaultHosts.Store(nullptr); }
  ResolverEnhancerPtr HostsEnhancer(api::DNSMode mode) {
    return NewEnhancer({true, mode, pool4, pool6, std::make_shared<fakeip::Skipper>(), 1, true});
  }
};

TEST_F(HostsFixture, EntriesAnswerWithTTL10AndAreMapped) {
  auto e = HostsEnhancer(api::DNSMode::RedirHost);
  auto a = Serve(*e, Query("static.example.", A));
  ASSERT_TRUE(a.has_value());
  // The entry mixes both families; a query gets only the addresses of its own type, in the order
  // of the entry.
  EXPECT_EQ(Addresses(*a), (std::vector{IP("10.1.1.1"), IP("10.1.1.2")}));
  EXPECT_EQ(a->answer[0].ttl, kHostsTTL);
  EXPECT_TRUE(a->header.authoritative && a->header.recursion_available);
  auto aaaa = Serve(*e, Query("static.example.", AAAA));
  ASSERT_TRUE(aaaa.has_value());
  EXPECT_EQ(Addresses(*aaaa), std::vector{IP("fd00::1")});
  // The hosts stage stands before the mapping stage, so this record can only come from the hosts
  // stage, which is handed the same mapping.
  EXPECT_EQ(e->FindHostByIP(IP("10.1.1.2")), "static.example");
  // An A query whose entry holds only IPv6 addresses: empty success.
  auto only6 = Serve(*e, Query("only6.example.", A));
  ASSERT_TRUE(only6.has_value());
  EXPECT_TRUE(only6->answer.empty());
  EXPECT_EQ(only6->Rcode(), message::rcode::Success);
  // A TXT query goes on to the resolver (which knows nothing of it).
  auto txt = Serve(*e, Query("static.example.", message::type::TXT));
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(txt->Rcode(), message::rcode::NameError);
  // Of the four queries only TXT went upstream; the entry without IPv4 addresses did not fall
  // through to the resolver.
  EXPECT_EQ(upstream->exchanges.load(), 1);
}

// The upstream is asked for the alias's target, while the client must still see its own question
// and id, with the CNAME placed before the target's address.
TEST_F(HostsFixture, AliasIsResolvedUpstreamUnderTheTargetName) {
  auto e = HostsEnhancer(api::DNSMode::Normal);
  auto r = Serve(*e, Query("alias.example.", A));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(upstream->lastName, "target.example.");
  ASSERT_EQ(r->question.size(), 1u);
  EXPECT_EQ(r->question[0].name, "alias.example.");
  EXPECT_EQ(r->header.id, 77);
  ASSERT_EQ(r->answer.size(), 2u);
  EXPECT_EQ(r->answer[0].rtype, message::type::CNAME);
  EXPECT_EQ(std::get<message::NameData>(r->answer[0].data).name, "target.example.");
  EXPECT_EQ(Addresses(*r), std::vector{IP("10.5.5.5")});
  // A CNAME question gets the alias itself.
  auto c = Serve(*e, Query("alias.example.", message::type::CNAME));
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->answer.size(), 1u);
  EXPECT_EQ(std::get<message::NameData>(c->answer[0].data).name, "target.example.");
  EXPECT_EQ(c->answer[0].ttl, kHostsTTL);
}

TEST_F(HostsFixture, HostsComeBeforeFakeIP) {
  auto e = HostsEnhancer(api::DNSMode::FakeIP);
  auto r = Serve(*e, Query("static.example.", A));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Addresses(*r), (std::vector{IP("10.1.1.1"), IP("10.1.1.2")}));
  auto fake = Serve(*e, Query("other.example.", A));
  ASSERT_TRUE(fake.has_value());
  // Still the pool's first address, so the hosts answer before it took none from the pool.
  EXPECT_EQ(Addresses(*fake), std::vector{IP("198.18.0.4")});
}

}  // namespace
}  // namespace zelk::dns::server
