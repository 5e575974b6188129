#include "app/http/proxy_rule.h"

#include <gtest/gtest.h>

#include "app/common/print/print.h"

namespace zelk::app {
namespace {

TEST(ProxyRule, DirectionsByStateAndUrl) {
  ProxyRuleState s{true, false, 7892, {}, false};
  ProxyStateReader reader = [&] { return s; };
  EXPECT_EQ(findProxyForReader(reader, "https://example.com/a"), "PROXY localhost:7892");
  EXPECT_EQ(findProxyForReader(reader, "http://127.0.0.1:9090/x"), "DIRECT");
  EXPECT_EQ(findProxyForReader(reader, "https://cdn.example.com/logo.PNG?size=2"), "DIRECT");
  EXPECT_EQ(findProxyForReader(reader, "https://cdn.example.com/a.jpeg#x"), "DIRECT");
  EXPECT_EQ(findProxyForReader(reader, "https://cdn.example.com/png/list"), "PROXY localhost:7892");
  s.credentials = {"user:pw"};
  EXPECT_EQ(findProxyForReader(reader, "https://example.com/"), "PROXY user:pw@localhost:7892");
  s.suspend = true;
  EXPECT_EQ(findProxyForReader(reader, "https://example.com/"), "DIRECT");
  s = ProxyRuleState{};
  EXPECT_EQ(findProxyForReader(reader, "https://example.com/"), "DIRECT");
  EXPECT_EQ(findProxyForReader(nullptr, "https://example.com/"), "DIRECT");
}

TEST(ProxyRule, ImagesAndTheLoopbackHostBypassTheProxy) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://a.example/x.png", true},
      {"https://a.example/x.JPG", true},
      {"https://a.example/x.Jpeg?w=1", true},
      {"https://a.example/dir/x.gif#top", true},
      {"https://a.example/x.webp", true},
      {"https://a.example/x.bmp", true},
      {"https://a.example/x.svg", true},
      {"https://a.example/x.avif", true},
      {"https://a.example/x.tar.png", true},
      {"http://127.0.0.1:9090/api", true},
      {"https://a.example/x.png/", false},
      {"https://a.example/x.pngx", false},
      {"https://a.example/xpng", false},
      {"https://a.example/x.jpgg", false},
      {"https://a.example/x.jpe", false},
      {"https://a.example/?q=x.png", false},
      {"https://a.example/#x.png", false},
      {"https://a.example/", false},
      {"https://a.example", false},
      {"https://x.png", false},
  };
  for (const auto& [url, bypass] : cases) EXPECT_EQ(shouldBypassProxyForUri(url), bypass) << url;
}

TEST(ProxyRule, BadCertificates) {
  ProxyRuleState s;
  ProxyStateReader reader = [&] { return s; };
  std::vector<std::string> warnings;
  auto old = ui::commonPrint().SetSink([&](ui::PrintLevel l, const std::string& t) {
    if (l == ui::PrintLevel::warning) warnings.push_back(t);
  });
  for (const char* local : {"127.0.0.1", "localhost", "::1"})
    EXPECT_TRUE(allowBadCertificateForReader(reader, "CN=x", local, 443));
  EXPECT_FALSE(allowBadCertificateForReader(reader, "CN=x", "example.com", 443));
  EXPECT_TRUE(warnings.empty());
  s.allowInsecureCertificate = true;
  EXPECT_TRUE(allowBadCertificateForReader(reader, "CN=x", "example.com", 8443));
  ui::commonPrint().SetSink(old);
  // The log masks the host name.
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "untrusted certificate for ****:8443 issued by CN=x, allowInsecureCertificate=true"});
  EXPECT_EQ(UrlHost("http://[::1]:80/x"), "::1");
  EXPECT_EQ(UrlHost("https://u:p@h.example:1/x"), "h.example");
}

}  // namespace
}  // namespace zelk::app
