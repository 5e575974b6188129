/*
 * Checks the system client against a temporary resolv.conf that the tests rewrite between calls,
 * and the name registry against fake clients that count their calls. The blacklist, the system
 * resolver hook and the registry are shared by the whole process, so a test that adds entries
 * takes them out again.
 */
#include "kernel/dns/system.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/resolver/blacklist.h"
#include "kernel/dns/resolver.h"
#include "kernel/dns/testing_clients.h"

namespace zelk::dns {
namespace {

class ResolvConf {
 public:
  ResolvConf() {
    // mkstemp replaces the X's in place and creates the file, so the name is unique; later writes
    // and reads go by path.
    char name[] = "/tmp/resolvconf-test-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    path_ = name;
  }
  ~ResolvConf() { std::remove(path_.c_str()); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next read.
  void Write(const std::string& text) const { std::ofstream(path_) << text; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> Addresses(systemClient& c) {
  std::vector<std::string> out;
  for (auto& client : c.getDnsClients().first) out.push_back(client->Address());
  // The client keeps its servers in an unordered map, so the order is fixed here for comparison.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SystemClientTest, ReadsNameserverLines) {
  ResolvConf conf;
  conf.Write(
      "# comment\n; nameserver 9.9.9.9\nsearch lan\nnameserver 192.0.2.1\n"
      "nameserver not-an-ip\nnameserver   2001:0db8::0001 \nnameserver\n");
  auto got = dnsReadConfig(conf.Path());
  ASSERT_TRUE(got);
  // Only the two lines with a parsable address count, and the second comes back in its short form.
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  auto missing = dnsReadConfig("/nonexistent/resolv.conf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("failed to read /nonexistent/resolv.conf: "));
}

TEST(SystemClientTest, ServersComeAndGo) {
  ResolvConf conf;
  conf.Write("nameserver 192.0.2.1\nnameserver 2001:db8::1\n");
  systemClient c({}, conf.Path(), std::chrono::seconds(-1));  // every call refreshes
  EXPECT_EQ(Addresses(c), (std::vector<std::string>{"udp://192.0.2.1:53", "udp://[2001:db8::1]:53"}));
  conf.Write("nameserver 192.0.2.1\n");
  // One missed refresh sets the count to 1, which hides the server but keeps its client.
  EXPECT_EQ(Addresses(c), std::vector<std::string>{"udp://192.0.2.1:53"});
  conf.Write("nameserver 192.0.2.1\nnameserver 2001:db8::1\n");
  EXPECT_EQ(Addresses(c).size(), 2u);  // listed again in time: usable again
  conf.Write("nameserver 192.0.2.1\n");
  // The count climbs from 0 to 13 in thirteen calls and the fourteenth erases the entry.
  for (int i = 0; i < 14; ++i) (void)c.getDnsClients();
  conf.Write("nameserver 192.0.2.1\nnameserver 2001:db8::1\n");
  EXPECT_EQ(Addresses(c).size(), 2u);  // forgotten, then built anew
}

TEST(SystemClientTest, BlacklistedServersAndDefaults) {
  ResolvConf conf;
  conf.Write("nameserver 198.18.0.2\n");
  resolver::AddSystemDnsBlacklist({"198.18.0.2"});
  auto fake = std::make_shared<testing::FakeClient>(
      "default", 0, std::vector<message::RR>{testing::ARecord("x.test.", {1, 2, 3, 4})});
  systemClient withDefaults({fake}, conf.Path());
  // The only listed server is blacklisted, so no client is built and the default is asked.
  auto got =
      zelk::testing::RunTask([&] { return withDefaults.ExchangeContext(Context(), testing::Question("x.test.")); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fake->calls, 1);
  EXPECT_EQ(withDefaults.Address(), "system[defaultNS](fake://default)");

  systemClient bare({}, conf.Path());
  auto failed = zelk::testing::RunTask([&] { return bare.ExchangeContext(Context(), testing::Question("x.test.")); });
  ASSERT_FALSE(failed);
  // The file was readable, so there is no read error; the message comes from batchExchange with an
  // empty list.
  EXPECT_EQ(failed.error().Message(), "all DNS requests failed");
  resolver::RemoveSystemDnsBlacklist({"198.18.0.2"});
}

TEST(SystemClientTest, TheFacadesSystemResolverIsInstalledAtStart) {
  auto installed = std::dynamic_pointer_cast<Resolvers>(resolver::SystemResolverHook.Load());
  ASSERT_NE(installed, nullptr);
  ASSERT_EQ(installed->Main->mainClients().size(), 1u);
  // Only the prefix is compared, because the rest names the servers in use.
  EXPECT_TRUE(installed->Main->mainClients()[0]->Address().starts_with("system"));
  EXPECT_FALSE(installed->ProxyResolver || installed->DirectResolver);
}

TEST(TailscaleTest, RegistrationByName) {
  auto ask = [](const std::string& name) {
    auto c = newTailscaleClient(name);
    return zelk::testing::RunTask([&] { return c->ExchangeContext(Context(), testing::Question("x.test.")); });
  };
  auto none = ask("never");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "proxy \"never\" does not provide Tailscale DNS");

  auto oldT = std::make_shared<testing::FakeClient>("old", 0, std::vector<message::RR>{});
  auto newT = std::make_shared<testing::FakeClient>("new", 0, std::vector<message::RR>{});
  auto dropOld = RegisterTailscaleDnsClient("ts", oldT);
  auto dropNew = RegisterTailscaleDnsClient("ts", newT);
  // The name now holds the later id of newT, so this removes nothing.
  dropOld();
  EXPECT_TRUE(ask("ts"));
  EXPECT_EQ(newT->calls, 1);
  EXPECT_EQ(oldT->calls, 0);
  dropNew();
  // Dropping the new registration does not bring oldT back.
  EXPECT_FALSE(ask("ts"));
}

}  // namespace
}  // namespace zelk::dns
