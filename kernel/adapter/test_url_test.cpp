/*
 * Checks ParseTestURL with two tables, one of texts with the parts expected from them and one of
 * malformed texts with the exact error message.
 */
#include "kernel/adapter/test_url.h"

#include <gtest/gtest.h>

namespace zelk::adapter {
namespace {

TEST(ParseTestURL, TakesTheParts) {
  struct Case {
    std::string url, scheme, host, port, authority, target;
  };
  // The third row loses its user information and fragment but keeps the query. The last has no
  // colon, so its scheme stays empty and the whole text lands in the target behind an added slash.
  for (const auto& c : std::vector<Case>{
           {"http://cp.test/generate_204", "http", "cp.test", "", "cp.test", "/generate_204"},
           {"HTTPS://[::1]:8443", "https", "::1", "8443", "[::1]:8443", "/"},
           {"http://u:p@h.test:81/a?b=c#frag", "http", "h.test", "81", "h.test:81", "/a?b=c"},
           {"http://h.test?x", "http", "h.test", "", "h.test", "/?x"},
           {"cp.test/204", "", "", "", "", "/cp.test/204"},
       }) {
    auto u = ParseTestURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseTestURL, RejectsMalformedText) {
  // The newline in the last row is refused before any part is cut, and the message repeats it
  // unescaped.
  for (auto [url, message] : std::vector<std::pair<std::string, std::string>>{
           {"http://h.test:8o/", R"(parse "http://h.test:8o/": invalid port ":8o" after host)"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           {"://h.test", R"(parse "://h.test": missing protocol scheme)"},
           {"http://h.test/\n", "parse \"http://h.test/\n\": net/url: invalid control character in URL"},
       }) {
    auto u = ParseTestURL(url);
    ASSERT_FALSE(u) << url;
    EXPECT_EQ(u.error().Message(), message);
  }
}

}  // namespace
}  // namespace zelk::adapter
