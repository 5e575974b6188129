/*
 * Checks how a lookup is routed between the hosts table, the resolver it is given and the system
 * slot, and how an ECH config is taken from a DNS answer. RunTask drives each coroutine and hands
 * back its result, so the tests read as plain calls. A fake resolver serves a fixed address list
 * and logs which lookup method was reached, which lets a test prove that a source was not asked.
 * The slots and switches are process-wide, so the fixture puts them back after each of its tests.
 */
#include "kernel/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/resolver/system.h"

namespace zelk::resolver {
namespace {

using boost::asio::ip::make_address;

class FakeResolver final : public Resolver {
 public:
  explicit FakeResolver(std::vector<IPAddr> ips, bool usable = true) : ips_(std::move(ips)), usable_(usable) {}
  void ClearCache() override {}
  Task<Result<Bytes>> ExchangeContext(Context, Bytes query) override {
    // Without an exchange function the call fails with "no", so a test that needs raw DNS must set
    // one first.
    if (exchange) co_return exchange(std::move(query));
    co_return Fail(Error("no"));
  }
  // True means usable here: a fake built with usable set to false is passed over in favour of the
  // system slot.
  bool Invalid() const override { return usable_; }
  Task<Result<std::vector<IPAddr>>> LookupIP(Context, std::string) override {
    calls.push_back("dual");
    co_return ips_;
  }
  Task<Result<std::vector<IPAddr>>> LookupIPv4(Context, std::string) override {
    calls.push_back("v4");
    co_return Filter(true);
  }
  Task<Result<std::vector<IPAddr>>> LookupIPv6(Context, std::string) override {
    calls.push_back("v6");
    co_return Filter(false);
  }
  void ResetConnection() override {}
  Task<Result<Bytes>> ResolveECH(Context ctx, std::string host) override {
    return ResolveECHByExchange(*this, std::move(ctx), std::move(host));
  }

  std::vector<std::string> calls;
  std::function<Result<Bytes>(Bytes)> exchange;

 private:
  // Keeps the list's order; when no address has the asked family the result is an empty vector,
  // not an error.
  std::vector<IPAddr> Filter(bool v4) const {
    std::vector<IPAddr> out;
    for (auto& ip : ips_) {
      if (ip.is_v4() == v4) out.push_back(ip);
    }
    return out;
  }
  std::vector<IPAddr> ips_;
  bool usable_;
};

// Knows one name, with one address per family, so that filtering by family can be seen; other
// names give an empty list.
class StaticHosts final : public HostsTable {
 public:
  std::vector<IPAddr> Lookup(const std::string& host) const override {
    if (host == "hosted.test") return {make_address("10.9.9.9"), make_address("fd00::9")};
    return {};
  }
};

class LookupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DefaultHosts.Store(nullptr);
    DisableIPv6.Store(false);
    EnableIP4PConvert.Store(false);
    SystemResolverHook.Store(nullptr);
  }
  static Result<std::vector<IPAddr>> Lookup(std::string host, ResolverPtr r, int family = 0) {
    // The coroutine captures by reference, so host and r must outlive it; both live in this frame,
    // which lasts until RunTask has returned the result.
    return testing::RunTask([&]() -> Task<Result<std::vector<IPAddr>>> {
      if (family == 4) co_return co_await LookupIPv4WithResolver(Context(), host, r);
      if (family == 6) co_return co_await LookupIPv6WithResolver(Context(), host, r);
      co_return co_await LookupIPWithResolver(Context(), host, r);
    });
  }
};

TEST_F(LookupTest, HostsEntriesComeFirst) {
  DefaultHosts.Store(std::make_shared<StaticHosts>());
  auto fake = std::make_shared<FakeResolver>(std::vector<IPAddr>{make_address("1.1.1.1")});
  auto dual = Lookup("hosted.test", fake);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->size(), 2u);
  auto v6 = Lookup("hosted.test", fake, 6);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v6, std::vector<IPAddr>{make_address("fd00::9")});
  EXPECT_TRUE(fake->calls.empty());
}

TEST_F(LookupTest, UsableResolverAndTheIPv6Switch) {
  auto fake = std::make_shared<FakeResolver>(std::vector<IPAddr>{make_address("1.1.1.1"), make_address("2001:db8::1")});
  auto dual = Lookup("a.test", fake);
  ASSERT_TRUE(dual);
  EXPECT_EQ(dual->size(), 2u);
  DisableIPv6.Store(true);
  auto v4only = Lookup("a.test", fake);
  ASSERT_TRUE(v4only);
  EXPECT_EQ(*v4only, std::vector<IPAddr>{make_address("1.1.1.1")});
  // With the switch on, a dual lookup calls LookupIPv4 instead of filtering a dual answer, hence
  // "v4" as the second entry.
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"dual", "v4"}));
}

TEST_F(LookupTest, UnusableResolverFallsBackToTheSystemSlot) {
  auto unusable = std::make_shared<FakeResolver>(std::vector<IPAddr>{make_address("1.1.1.1")}, false);
  auto system = std::make_shared<FakeResolver>(std::vector<IPAddr>{make_address("2.2.2.2")});
  SystemResolverHook.Store(system);
  auto r = Lookup("a.test", unusable);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<IPAddr>{make_address("2.2.2.2")});
  // An empty log shows that the unusable resolver was skipped, not tried and then replaced.
  EXPECT_TRUE(unusable->calls.empty());
  EXPECT_EQ(system->calls, std::vector<std::string>{"dual"});
}

TEST_F(LookupTest, Literals) {
  struct Case {
    std::string host;
    int family;
    std::string want;  // address, or the error text
  } cases[] = {
      {"::ffff:192.0.2.7", 0, "192.0.2.7"},   {"::ffff:192.0.2.7", 4, "192.0.2.7"},
      {"2001:db8::5", 4, "ip version error"}, {"192.0.2.1", 6, "ip version error"},
      {"2001:db8::5", 6, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    auto r = Lookup(c.host, nullptr, c.family);
    const std::string got = r ? (r->size() == 1 ? r->front().to_string() : "many") : r.error().Message();
    EXPECT_EQ(got, c.want) << c.host << " family " << c.family;
  }
}

TEST_F(LookupTest, ResolveIPPicksByFamilyAndNamesTheHostWhenEmpty) {
  auto fake = std::make_shared<FakeResolver>(std::vector<IPAddr>{make_address("2001:db8::1"), make_address("1.1.1.1")});
  auto pick = [](auto fn, std::string host, ResolverPtr r) {
    return testing::RunTask([&]() -> Task<Result<IPAddr>> { co_return co_await fn(Context(), host, r); });
  };
  EXPECT_EQ(pick(ResolveIPWithResolver, "a.test", fake)->to_string(), "1.1.1.1");
  EXPECT_EQ(pick(ResolveIPPrefer6WithResolver, "a.test", fake)->to_string(), "2001:db8::1");
  // The fake returns success with an empty list; turning that into a not-found error that names
  // the host is the work of ResolveIPWithResolver.
  auto empty = std::make_shared<FakeResolver>(std::vector<IPAddr>{});
  auto none = pick(ResolveIPWithResolver, "gone.test", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "couldn't find ip: gone.test");
  EXPECT_TRUE(none.error().Is(ErrorKind::kNotFound));
}

TEST_F(LookupTest, IP4P) {
  const auto ip4p = make_address("2001:0:1f90:0:0:1f90:c000:207");  // port 0x1f90, 192.0.2.7
  EXPECT_EQ(LookupIP4P(ip4p, "443").first, ip4p);
  EnableIP4PConvert.Store(true);
  // The group 1f90 is 8080, which replaces the port passed in; c000 and 207 hold the bytes 192, 0,
  // 2 and 7.
  auto [ip, port] = LookupIP4P(ip4p, "443");
  EXPECT_EQ(ip, make_address("192.0.2.7"));
  EXPECT_EQ(port, "8080");
  // With the switch still on, an address of another form keeps its port, and a missing address
  // stays missing.
  EXPECT_EQ(LookupIP4P(make_address("2001:db8::1"), "1").second, "1");
  EXPECT_EQ(LookupIP4P(std::nullopt, "7").first, std::nullopt);
}

// An answer to the query with one HTTPS record: priority 1, target ".", alpn h2, then ech.
Bytes HttpsAnswer(Bytes query, bool withEch) {
  // Reusing the query keeps its ID and question. Bytes 2 and 3 then mark it as a response with
  // recursion desired and available and no error. The record is appended directly, so the query
  // must end right after its question.
  Bytes a = std::move(query);
  a[2] = std::byte{0x81};
  a[3] = std::byte{0x80};
  a[7] = std::byte{1};  // one answer
  // Two bytes of priority, the zero byte of the root target, then key 1 with length 3. That makes
  // 10 bytes, or 18 with the ech parameter, so the length fits in the low byte used below.
  std::vector<uint8_t> rdata{0, 1, 0, 0, 1, 0, 3, 2, 'h', '2'};
  if (withEch) rdata.insert(rdata.end(), {0, 5, 0, 4, 'E', 'C', 'H', '!'});
  // c00c is a compression pointer to offset 12, where the question's name starts; then come type
  // 65, class 1, a TTL of 60 and the data length.
  std::vector<uint8_t> rr{0xc0, 0x0c, 0, 65, 0, 1, 0, 0, 0, 60, 0, static_cast<uint8_t>(rdata.size())};
  rr.insert(rr.end(), rdata.begin(), rdata.end());
  for (uint8_t b : rr) a.push_back(std::byte{b});
  return a;
}

TEST(ResolveECHTest, TakesTheEchParameterOfTheHttpsAnswer) {
  for (bool withEch : {true, false}) {
    auto fake = std::make_shared<FakeResolver>(std::vector<IPAddr>{});
    std::string asked;
    fake->exchange = [&](Bytes q) -> Result<Bytes> {
      // The first 12 bytes are the DNS header, whose ID can differ between runs, so only the
      // question is kept.
      asked.assign(reinterpret_cast<const char*>(q.data()) + 12, q.size() - 12);
      return HttpsAnswer(std::move(q), withEch);
    };
    auto r = testing::RunTask(
        [&]() -> Task<Result<Bytes>> { co_return co_await ResolveECHWithResolver(Context(), "ech.test", fake); });
    // The explicit 14 is needed because the text contains zero bytes: 4 for "ech", 5 for "test", 1
    // for the root, 2 for the type and 2 for the class. The literal is split after \x03 because a
    // hex escape would otherwise swallow the "ec" that follows.
    EXPECT_EQ(asked, std::string("\x03"
                                 "ech\x04"
                                 "test\x00\x00\x41\x00\x01",
                                 14));
    if (withEch) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->data()), r->size()), "ECH!");
    } else {
      // An HTTPS record without the parameter is an error, not an empty success.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "no ECH config found in DNS records");
    }
  }
}

TEST(SystemResolverTest, ResolvesLocalhostAndHonoursTheContext) {
  auto r = testing::RunTask([]() -> Task<Result<std::vector<IPAddr>>> {
    co_return co_await SystemResolver()->LookupIPv4(Context(), "localhost");
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->front(), make_address("127.0.0.1"));
  auto ended = testing::RunTask([]() -> Task<Result<std::vector<IPAddr>>> {
    // The context is cancelled before the lookup starts, so even a name that resolves locally must
    // report the cancellation.
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    co_return co_await SystemResolver()->LookupIP(ctx, "localhost");
  });
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrorKind::kCanceled));
}

}  // namespace
}  // namespace zelk::resolver
