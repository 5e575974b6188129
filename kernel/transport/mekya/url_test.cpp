// The client's URL check and the origin of a request URL.
#include <gtest/gtest.h>

#include "kernel/transport/mekya/round_tripper.h"
#include "kernel/transport/mekya/url.h"

namespace zelk::mekya {
namespace {

TEST(MekyaURL, Normalize) {
  struct Case {
    const char* in;
    const char* out;  // the normalised text, or the error
    bool ok;
  };
  const Case cases[] = {
      {"", "mekya: empty url", false},
      {"example.com", "mekya: empty url host", false},
      {"example.com/path", "mekya: empty url host", false},
      {"//example.com/p", "https://example.com/p", true},
      {"https://example.com", "https://example.com", true},
      {"HTTPS://example.com:8443/a?b=c", "https://example.com:8443/a?b=c", true},
      {"http://example.com/", "mekya: unsupported url scheme \"http\"", false},
      {"wss://example.com/", "mekya: unsupported url scheme \"wss\"", false},
      {"https:///path", "mekya: empty url host", false},
      {"1.2.3.4:443", "parse \"1.2.3.4:443\": first path segment in URL cannot contain colon", false},
      {"https://exa\x01mple.com", "parse \"https://exa\\x01mple.com\": invalid control character in URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = normalizeURL(c.in);
    // This has to be an ASSERT: the next line picks the value or the error by c.ok, and reading
    // the wrong one of the two would be invalid.
    ASSERT_EQ(bool(r), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.out);
  }
}

// A host without a port gets 443, and one with a port stays as it is. The bracketed IPv6 rows
// check that colons inside the brackets are not mistaken for the one before a port.
TEST(MekyaURL, OriginOfRequest) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com:443"},
      {"example.com:8443", "example.com:8443"},
      {"[::1]", "[::1]:443"},
      {"[::1]:9", "[::1]:9"},
      {"127.0.0.1", "127.0.0.1:443"},
  };
  for (const auto& [host, origin] : cases) {
    xhttp::URL u;
    u.Host = host;
    EXPECT_EQ(roundTripAddr(u), origin) << host;
  }
}

}  // namespace
}  // namespace zelk::mekya
