/*
 * Tests the hosts table from single values up to its place in the resolver facade. Most cases
 * parse a small configuration through the fixture, then ask the table by Search, which also tells
 * whether an address or alias was reached, or by Lookup, which gives only addresses. The fixture
 * supplies its own system file and LAN address, so those tests do not depend on the machine's. The
 * system file switches and the table slot are process-wide, so tests put them back.
 */
#include "kernel/component/resolver/hosts.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zelk::resolver {
namespace {

// The text must be a valid address, since the parse result is dereferenced unchecked.
IPAddr IP(const char* text) { return *netio::ParseIP(text); }

// A single text may be an address or a domain; with several, each must be an address. A mapped
// address is stored as IPv4, and a domain loses its trailing dot.
TEST(HostValueTest, Forms) {
  auto one = NewHostValue({"127.0.0.1"});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->IsDomain);
  EXPECT_EQ(one->IPs, std::vector<IPAddr>{IP("127.0.0.1")});
  EXPECT_EQ(*one->RandIP(), IP("127.0.0.1"));

  auto mapped = NewHostValue({"::ffff:10.0.0.1"});
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->IPs.size(), 1u);
  EXPECT_TRUE(mapped->IPs[0].is_v4());
  EXPECT_EQ(mapped->IPs[0], IP("10.0.0.1"));

  auto alias = NewHostValue({"example.net."});
  ASSERT_TRUE(alias);
  EXPECT_TRUE(alias->IsDomain);
  EXPECT_EQ(alias->Domain, "example.net");
  ASSERT_FALSE(alias->RandIP());
  EXPECT_EQ(alias->RandIP().error().Message(), "value type is error");

  auto several = NewHostValue({"10.0.0.1", "::1", "10.0.0.2"});
  ASSERT_TRUE(several);
  EXPECT_EQ(several->IPs.size(), 3u);

  struct Bad {
    std::vector<std::string> texts;
    const char* message;
  };
  // "localhost" is neither an address nor accepted as an alias, while in the last row the domain
  // fails because it stands beside an address.
  const Bad bad[] = {
      {{"localhost"}, "invalid domain"},
      {{}, "value is empty"},
      {{"10.0.0.1", "b.example.com"}, "invalid IP address: b.example.com"},
  };
  for (const auto& b : bad) {
    auto r = NewHostValue(b.texts);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().Message(), b.message);
  }
  EXPECT_EQ(NewHostValueByIPs({}).error().Message(), "ip list is empty");
}

class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (std::filesystem::temp_directory_path() / ("hosts_test_" + std::to_string(::getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                .string();
    // The temporary stream closes at the end of this statement, so the text is on file before a
    // reader looks.
    std::ofstream(path_) << "10.0.0.2 listed.example.com\n10.0.0.9 target.example.com\n";
    file_ = std::make_unique<hosts::HostsFile>(path_);
    UseSystemHosts.Store(false);
    DisableSystemHosts().Store(false);
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    UseSystemHosts.Store(false);
    DisableSystemHosts().Store(false);
  }

  // The table keeps only a raw pointer to file_, so it must not be used after the fixture is torn
  // down. On a failed parse the test is marked failed and null comes back.
  std::shared_ptr<Hosts> Parse(std::vector<std::pair<std::string, std::vector<std::string>>> e) {
    auto r = ParseHosts(
        e, [] { return Result<std::vector<std::string>>({"192.168.1.7"}); }, file_.get());
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nullptr;
  }

  std::string path_;
  std::unique_ptr<hosts::HostsFile> file_;
};

TEST_F(HostsTest, AliasesAreFollowedForAddressesOnly) {
  auto h = Parse({{"a.example.com", {"b.example.com"}},
                  {"b.example.com", {"10.0.0.1"}},
                  {"*.wild.com", {"a.example.com"}},
                  {"dangling.example.com", {"target.example.com"}}});
  auto [addr, found] = h->Search("a.example.com", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(addr.IPs, std::vector<IPAddr>{IP("10.0.0.1")});
  auto [alias, isAlias] = h->Search("a.example.com", true);
  EXPECT_TRUE(isAlias);
  EXPECT_EQ(alias.Domain, "b.example.com");
  EXPECT_FALSE(h->Search("b.example.com", true).second);
  // Through a wildcard entry.
  EXPECT_EQ(h->Lookup("x.wild.com"), std::vector<IPAddr>{IP("10.0.0.1")});
  // An alias to a name without an entry is not found, even with the system file listing it.
  UseSystemHosts.Store(true);
  // The search hands back the last alias it reached although nothing was found, so callers must
  // check the flag before using the value.
  auto [last, ok] = h->Search("dangling.example.com", false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(last.Domain, "target.example.com");
  EXPECT_TRUE(h->Lookup("dangling.example.com").empty());
  // localhost is always there.
  EXPECT_EQ(h->Lookup("localhost"), std::vector<IPAddr>{IP("127.0.0.1")});
}

TEST_F(HostsTest, SystemFileForNamesWithoutEntry) {
  auto h = Parse({});
  EXPECT_TRUE(h->Lookup("listed.example.com").empty());  // switch off
  UseSystemHosts.Store(true);
  EXPECT_EQ(h->Lookup("listed.example.com"), std::vector<IPAddr>{IP("10.0.0.2")});
  EXPECT_FALSE(h->Search("listed.example.com", true).second);  // never for alias lookups
  // The disable switch wins while UseSystemHosts is still on.
  DisableSystemHosts().Store(true);
  EXPECT_TRUE(h->Lookup("listed.example.com").empty());
}

// a.com matches +.a.com and leads to x.b.com, which matches +.b.com and leads to y.a.com, which
// matches +.a.com again. That entry was already passed, so the search stops with an alias in hand
// and nothing found.
TEST_F(HostsTest, AliasChainThroughWildcardsEnds) {
  // Neither entry's text is the other's pattern, so the parser lets them in; lookups end.
  auto h = Parse({{"+.a.com", {"x.b.com"}}, {"+.b.com", {"y.a.com"}}});
  auto [v, found] = h->Search("a.com", false);
  EXPECT_FALSE(found);
  EXPECT_TRUE(v.IsDomain);
}

TEST_F(HostsTest, ParseFailuresAndSkips) {
  auto cycle = ParseHosts({{"a.example.com", {"b.example.com"}}, {"b.example.com", {"a.example.com"}}},
                          SystemLanAddresses, file_.get());
  ASSERT_FALSE(cycle);
  // The error names the second entry, because its chain b, a, b is the one that closes the loop.
  EXPECT_EQ(cycle.error().Message(), "b.example.com, there is a cycle in domain name mapping");

  auto bad = ParseHosts({{"a.example.com", {"10.0.0.1", "nope"}}}, SystemLanAddresses, file_.get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "[10.0.0.1 nope] is not a valid value");

  // The pattern with an empty label is skipped without failing the parse, and LocalHost takes the
  // place of the built-in localhost entry. That leaves two entries for the count below.
  auto h = Parse({{"a..example.com", {"10.0.0.1"}}, {"lan.example.com", {"lan"}}, {"LocalHost", {"::1"}}});
  EXPECT_EQ(h->Lookup("lan.example.com"), std::vector<IPAddr>{IP("192.168.1.7")});
  EXPECT_EQ(h->Lookup("localhost"), std::vector<IPAddr>{IP("::1")});  // the entry replaces it
  int entries = 0;
  h->Trie().Foreach([&](const std::string&, const HostValue&) { return ++entries, true; });
  EXPECT_EQ(entries, 2);
}

// Four threads share one table without a lock: the alias search only reads the trie, while the
// lookup of a listed name goes on to the file reader, which locks for itself.
TEST_F(HostsTest, ConcurrentReaders) {
  auto h = Parse({{"+.svc.example", {"10.1.1.1", "10.1.1.2"}}, {"alias.example", {"x.svc.example"}}});
  UseSystemHosts.Store(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&h] {
      for (int i = 0; i < 300; ++i) {
        auto [v, ok] = h->Search("alias.example", false);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(v.RandIP().has_value());
        (void)h->Lookup("listed.example.com");
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST_F(HostsTest, InstalledInTheFacadeSlot) {
  auto h = Parse({{"+.svc.example", {"10.1.1.1", "10.1.1.2"}}});
  DefaultHosts.Store(h);
  auto table = DefaultHosts.Load();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->Lookup("a.svc.example").size(), 2u);
  // The slot outlives the test, but the file reader the table points to does not, so the table
  // must be taken out.
  DefaultHosts.Store(nullptr);
}

}  // namespace
}  // namespace zelk::resolver
