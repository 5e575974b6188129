/*
 * Checks the three panel URL functions on accepted, blank and unusable input. The expected values
 * show which parts come from the API base and which from the given URL, and that unusable input
 * yields nullopt, the unchanged URL or no entry.
 */
#include "app/common/panel_urls/panel_urls.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

TEST(PanelAssetUrl, PathsGoToTheApiHostAndAbsoluteUrlsStay) {
  // The base has a path as well as a port: the port must reach the result, /api/v1 must not.
  const std::optional<std::string> base = "https://panel.example:8443/api/v1";
  EXPECT_EQ(resolvePanelStaticAssetUrl("img/logo.png", base), "https://panel.example:8443/img/logo.png");
  EXPECT_EQ(resolvePanelStaticAssetUrl(" /img/logo.png ", "http://panel.example"), "http://panel.example/img/logo.png");
  // The scheme is matched in any case but returned as written, with only the outer spaces gone.
  EXPECT_EQ(resolvePanelStaticAssetUrl(" DATA:image/png;base64,AAAA ", base), "DATA:image/png;base64,AAAA");
  EXPECT_EQ(resolvePanelStaticAssetUrl("HTTPS://cdn.example/a.png", base), "HTTPS://cdn.example/a.png");
  EXPECT_EQ(resolvePanelStaticAssetUrl("img/logo.png", "http://[2001:db8::1]:81"),
            "http://[2001:db8::1]:81/img/logo.png");
  EXPECT_EQ(resolvePanelStaticAssetUrl("  ", base), std::nullopt);
  EXPECT_EQ(resolvePanelStaticAssetUrl(std::nullopt, base), std::nullopt);
  EXPECT_EQ(resolvePanelStaticAssetUrl("img/logo.png", std::nullopt), std::nullopt);
  EXPECT_EQ(resolvePanelStaticAssetUrl("img/logo.png", "no host at all"), std::nullopt);
}

TEST(SubscribeUrlDomain, AnotherPortMovesTheUrlToTheApiBaseKeepingPathAndQuery) {
  // The hosts agree, so the port alone, 2096 against 8443, triggers the move; %2F must come
  // through still escaped.
  EXPECT_EQ(
      replaceSubscribeUrlDomain("http://panel.example:2096/sub/abc?flag=meta&x=%2F#top", "https://panel.example:8443"),
      "https://panel.example:8443/sub/abc?flag=meta&x=%2F#top");
  EXPECT_EQ(replaceSubscribeUrlDomain("https://old.example/sub?token=1", " new.example "),
            "https://new.example/sub?token=1");
  // The same host and port: unchanged, its scheme too.
  EXPECT_EQ(replaceSubscribeUrlDomain("http://panel.example/sub", "https://panel.example"), "http://panel.example/sub");
  EXPECT_EQ(replaceSubscribeUrlDomain("http://panel.example:80/sub", "http://panel.example:80"),
            "http://panel.example:80/sub");
  EXPECT_EQ(replaceSubscribeUrlDomain("", "https://panel.example"), "");
  EXPECT_EQ(replaceSubscribeUrlDomain("https://old.example/sub", std::nullopt), "https://old.example/sub");
  EXPECT_EQ(replaceSubscribeUrlDomain("relative/sub", "https://panel.example"), "relative/sub");
  // %zz is not a valid escape, so the URL does not parse and comes back as given.
  EXPECT_EQ(replaceSubscribeUrlDomain("https://old.example/%zz", "https://panel.example"), "https://old.example/%zz");
}

TEST(SubscribeHosts, EachHostOnceInFirstSeenOrderWithTheApiHostLast) {
  // a.example stands twice with different schemes and ports, and the blank entry must vanish.
  const std::vector<std::string> listed{" https://a.example:8443/api ", "b.example", "", "http://a.example",
                                        "c.example/x"};
  EXPECT_EQ(ossApiHostsForSubscribe(listed, "https://d.example:2053"),
            (std::vector<std::string>{"a.example", "b.example", "c.example", "d.example"}));
  EXPECT_EQ(ossApiHostsForSubscribe(listed, "b.example"),
            (std::vector<std::string>{"a.example", "b.example", "c.example"}));
  // No list at all gives no hosts, whereas an empty list still lets the API host in.
  EXPECT_TRUE(ossApiHostsForSubscribe(std::nullopt, "https://d.example").empty());
  EXPECT_EQ(ossApiHostsForSubscribe(std::vector<std::string>{}, "https://d.example"),
            std::vector<std::string>{"d.example"});
}

}  // namespace
}  // namespace zelk::ui
