/*
 * Pins down how listener entries are normalised: port list syntax and its limits, the addresses
 * built from it, the metadata additions, the choice of user store and the joining of errors. Most
 * checks compare exact text, so a changed error message or address format fails here.
 */
#include "kernel/listener/typed/base.h"

#include <gtest/gtest.h>

#include "kernel/component/auth/auth.h"

namespace zelk::listener::typed {
namespace {

// Flattens a result into one string so that the table can hold ranges and errors alike. Two ranges
// read "7890-7890 7892-7893", and an empty list gives an empty string, which can't be confused
// with an error.
std::string Ranges(std::string_view text) {
  auto r = ParsePortList(text);
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const PortRange& p : *r) out += fmt::format("{}{}-{}", out.empty() ? "" : " ", p.Start, p.End);
  return out;
}

TEST(PortListTest, Forms) {
  // many28 runs from 1000 to 1027 and sits exactly on the limit; many29 is the first list beyond
  // it.
  std::string many28, many29;
  for (int i = 0; i < 28; ++i) many28 += fmt::format("{}{}", i ? "," : "", 1000 + i);
  many29 = many28 + ",2000";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"7890", "7890-7890"},
      {" 7890, 7892-7893 ", "7890-7890 7892-7893"},
      {"7890/7892-7893", "7890-7890 7892-7893"},
      {"7895-7893", "7893-7895"},
      {"[7890]", "7890-7890"},
      {"1,,2", "1-1 2-2"},
      {"1,1", "1-1 1-1"},
      {"", ""},
      {"*", ""},
      {many29, "error: intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"1-2-3", "error: invalid range: 1-2-3"},
      {"abc", "error: invalid range: abc"},
      {"10-x", "error: invalid range: 10-x"},
      {"70000", "error: invalid range: 70000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ranges(c.text), c.want) << c.text;
  EXPECT_FALSE(Ranges(many28).starts_with("error"));
}

TEST(BaseTest, AddressesAndNormalisedListen) {
  // The 65535 row guards the end of the port loop, where a 16-bit counter would wrap, and the
  // "::1" row the brackets around IPv6.
  struct Case {
    std::string listen, port, want;
  } cases[] = {
      {"", "", "0.0.0.0:0"},
      {"127.0.0.1", "*", "127.0.0.1:0"},
      {"127.0.0.1", "10000-10002", "127.0.0.1:10000,127.0.0.1:10001,127.0.0.1:10002"},
      {"::1", "7000-7001", "[::1]:7000,[::1]:7001"},
      {"127.0.0.1", "65535", "127.0.0.1:65535"},
  };
  for (const auto& c : cases) {
    // A fresh option for each case, because Base::New may write the default address into it.
    BaseOption o{.NameStr = "in", .Listen = c.listen, .Port = c.port};
    auto b = Base::New(o);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->RawAddress(), c.want);
    EXPECT_EQ(b->Name(), "in");
    if (c.listen.empty()) EXPECT_EQ(o.Listen, "0.0.0.0");
  }
  // Host names aren't resolved: listen has to be an IP literal.
  BaseOption host{.NameStr = "in", .Listen = "localhost"};
  auto bad = Base::New(host);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid IP address: localhost");
  // Listen is left empty and gets its valid default, so the error can only come from the port
  // list.
  BaseOption port{.NameStr = "in", .Port = "1-2-3"};
  EXPECT_EQ(Base::New(port).error().Message(), "invalid range: 1-2-3");
}

TEST(BaseTest, AdditionsNameRuleAndProxy) {
  BaseOption o{.NameStr = "in", .SpecialRules = "sub", .SpecialProxy = "DIRECT"};
  auto b = Base::New(o);
  ASSERT_TRUE(b);
  api::Metadata m;
  // Applied to real metadata, so the test sees the effect of the additions and not just their
  // number or order.
  zelk::listener::inbound::ApplyAdditions(m, b->Additions());
  EXPECT_EQ(m.InName, "in");
  EXPECT_EQ(m.SpecialRules, "sub");
  EXPECT_EQ(m.SpecialProxy, "DIRECT");
}

TEST(BaseTest, AuthStoreByPresenceOfUsers) {
  EXPECT_EQ(GetAuthStore(std::nullopt), listener::auth::Default());
  // An empty list differs from an absent one: it gives a separate store without an authenticator
  // instead of the shared default.
  auto none = GetAuthStore(std::vector<AuthUser>{});
  EXPECT_NE(none, listener::auth::Default());
  EXPECT_EQ(none->Authenticator(), nullptr);
  // "a" is listed twice: the later password "3" wins and "1" stops working, yet Users still
  // reports all three rows.
  auto users = GetAuthStore(std::vector<AuthUser>{{"a", "1"}, {"b", "2"}, {"a", "3"}});
  ASSERT_NE(users->Authenticator(), nullptr);
  EXPECT_TRUE(users->Authenticator()->Verify("a", "3"));
  EXPECT_FALSE(users->Authenticator()->Verify("a", "1"));
  EXPECT_EQ(users->Authenticator()->Users(), (std::vector<std::string>{"a", "b", "a"}));
  // The first store is still held here, so its address can't be reused and the comparison is
  // meaningful.
  EXPECT_NE(GetAuthStore(std::vector<AuthUser>{}), none);  // a new store per call
}

TEST(BaseTest, JoinErrorsOnePerLine) {
  EXPECT_TRUE(JoinErrors({}));
  auto e = JoinErrors({Error("a"), Error("b")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "a\nb");
}

}  // namespace
}  // namespace zelk::listener::typed
