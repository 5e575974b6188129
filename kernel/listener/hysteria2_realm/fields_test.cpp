/*
 * Pins down the exact results and error texts of the field checks, token comparison, client IP
 * choice and JSON replies, with literal inputs and no server running.
 */
#include "kernel/listener/hysteria2_realm/fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::hysteria2_realm {
namespace {

TEST(RealmFields, AddressValidation) {
  struct Case {
    std::vector<std::string> in;
    std::optional<std::string> err;
  };
  // Ports 0 and 65535 pass and 65536 fails. IPv6 needs brackets and IPv4 must not have them; host
  // names, a signed port and a leading zero are refused. The error names the entry at fault, here
  // the second one when the first is good.
  const Case cases[] = {
      {{"1.2.3.4:443"}, std::nullopt},
      {{"1.2.3.4:0", "[2001:db8::1]:65535", "[::ffff:1.2.3.4]:9"}, std::nullopt},
      {{}, "at least one address required"},
      {std::vector<std::string>(9, "1.2.3.4:1"), "too many addresses (max 8)"},
      {{"1.2.3.4:1", "1.2.3.4"}, "invalid address: 1.2.3.4"},
      {{"1.2.3.4:65536"}, "invalid address: 1.2.3.4:65536"},
      {{"2001:db8::1:80"}, "invalid address: 2001:db8::1:80"},
      {{"[1.2.3.4]:80"}, "invalid address: [1.2.3.4]:80"},
      {{"example.com:80"}, "invalid address: example.com:80"},
      {{"1.2.3.4:+80"}, "invalid address: 1.2.3.4:+80"},
      {{"01.2.3.4:80"}, "invalid address: 01.2.3.4:80"},
      {{":80"}, "invalid address: :80"},
  };
  for (const auto& c : cases) {
    // The last entry labels a failure; the empty list has none, and back() on it would be
    // undefined.
    EXPECT_EQ(validateAddresses(c.in), c.err) << (c.in.empty() ? "" : c.in.back());
  }
}

TEST(RealmFields, HexFields) {
  EXPECT_EQ(validateHexField("nonce", std::string(32, 'A'), 32), std::nullopt);
  // 22 + 22 + 20 characters make the 64 that are asked for, in both cases of letter.
  EXPECT_EQ(validateHexField("obfs", "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123", 64),
            std::nullopt);
  EXPECT_EQ(validateHexField("nonce", std::string(31, 'a'), 32), "nonce must be 32 hex characters");
  EXPECT_EQ(validateHexField("obfs", std::string(65, 'a'), 64), "obfs must be 64 hex characters");
  // The length is right here, so the character check answers, with a text of its own.
  EXPECT_EQ(validateHexField("nonce", std::string(31, 'a') + "g", 32), "nonce must be valid hex");
}

TEST(RealmFields, BearerAndTokens) {
  EXPECT_EQ(bearer("Bearer abc"), "abc");
  EXPECT_EQ(bearer("bearer abc"), "");
  // One space belongs to the prefix; a second one stays in the token.
  EXPECT_EQ(bearer("Bearer  abc"), " abc");
  EXPECT_EQ(bearer("Basic abc"), "");
  EXPECT_TRUE(tokenEqual("secret", "secret"));
  EXPECT_FALSE(tokenEqual("secret", "secreT"));
  EXPECT_FALSE(tokenEqual("secret", "secret2"));
}

TEST(RealmFields, ClientIP) {
  EXPECT_EQ(clientIP("", "10.0.0.1:5555"), "10.0.0.1");
  EXPECT_EQ(clientIP("", "[::ffff:10.0.0.1]:5555"), "10.0.0.1");
  EXPECT_EQ(clientIP("", "[2001:DB8::1]:1"), "2001:db8::1");
  // The first list entry wins once its spaces are trimmed.
  EXPECT_EQ(clientIP(" 203.0.113.9 , 10.0.0.2", "10.0.0.1:5555"), "203.0.113.9");
  EXPECT_EQ(clientIP("203.0.113.9:77", "10.0.0.1:5555"), "203.0.113.9");
  EXPECT_EQ(clientIP("not-an-ip", "10.0.0.1:5555"), "10.0.0.1");
  // Text that is not host:port comes back unchanged.
  EXPECT_EQ(clientIP("", "@unix"), "@unix");
}

TEST(RealmFields, RepliesEscapeAndSortKeys) {
  auto r = writeErr(409, "realm_taken", "a<b>&c");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"realm_taken\",\"message\":\"a\\u003cb\\u003e\\u0026c\"}\n");
  // The keys are given in the other order, to show the sorting.
  EXPECT_EQ(writeJSON(200, nlohmann::json{{"ttl", 60}, {"session_id", "x"}}).body,
            "{\"session_id\":\"x\",\"ttl\":60}\n");
  auto t = randToken();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(t, randToken());
}

}  // namespace
}  // namespace zelk::hysteria2_realm
