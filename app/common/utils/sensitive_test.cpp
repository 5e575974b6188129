#include "app/common/utils/sensitive.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

TEST(Sensitive, MasksWhereTheUserGoesAndKeepsLocalAddresses) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"no address here", "no address here"},
      {"[DNS] resolve www.example.com error", "[DNS] resolve **** error"},
      {"[DNS] cache hit api.example.org", "[DNS] cache hit ****"},
      {"[DNS] cdn.example.net --> 203.0.113.25", "[DNS] **** --> 203.***.***.*5"},
      {"127.0.0.1 10.1.2.3 172.16.0.1 172.31.255.255 192.168.1.1",
       "127.0.0.1 10.1.2.3 172.16.0.1 172.31.255.255 192.168.1.1"},
      {"172.32.0.1 192.169.0.1", "172.***.***.*1 192.***.***.*1"},
      {"odd 999.1.1.1", "odd 999.***.***.*1"},
      {"to [2001:db8::1]:443 and [::1]", "to [2001:****:****:****]:443 and [:****:****:****]"},
      {"get https://8.8.8.8/dns-query now", "get **** now"},
      {"dial HTTPS://Example.com/a?q=1) ok", "dial ****) ok"},
      {"[TCP] 127.0.0.1:5000 --> api.example.org:443", "[TCP] 127.0.0.1:5000 --> ****:443"},
      {"file config.yaml loaded", "file **** loaded"},
      // Enumeration values are no hosts; host names of the same shape are.
      {"lifecycle AppLifecycleState.resumed", "lifecycle AppLifecycleState.resumed"},
      {"status CoreStatus.connected, mode ExternalControllerStatus.open",
       "status CoreStatus.connected, mode ExternalControllerStatus.open"},
      {"reach GitHub.com and MyShop.io and MyShop.Store", "reach **** and **** and ****"},
      {"reach Example.resumed and sub.AppLifecycleState.resumed", "reach **** and ****"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterSensitiveDomains(c.in), c.out) << c.in;
}

TEST(Sensitive, RemoteTargetsKeepTheirPort) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"198.51.100.7:443", "198.***.***.*7:443"},
      {"10.0.0.5:8080", "10.0.0.5:8080"},
      {"[2001:db8::1]:443", "[2001:****:****:****]:443"},
      {"2001:db8::1", "2001:****:****:****"},
      {"a.b.example.com:443", "****.****.****.com:443"},
      {"localhost", "****"},
      {"   ", ""},
      {"host:http", "host:****:****:****"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskRemoteTarget(c.in), c.out) << c.in;
}

TEST(Sensitive, UrlsAreMaskedOnlyWhenTheTextSaysHttp) {
  EXPECT_EQ(filterUrls("see http://a.example/x and HTTPS://b.example"), "see **** and ****");
  EXPECT_EQ(filterUrls("HTTPS://b.example"), "HTTPS://b.example");
}

}  // namespace
}  // namespace zelk::ui
