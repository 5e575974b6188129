/*
 * Checks the text helpers against fixed tables, except for the hash, whose seed changes from run
 * to run. That test therefore compares hashes with each other, and the id with the hash it is cut
 * from, and expects no literal value.
 */
#include "kernel/common/utils/text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelk::utils {
namespace {

TEST(StringToBps, Table) {
  struct Case {
    std::string_view text;
    uint64_t bps;
  };
  // The expected values follow the parser's integer arithmetic: "9 bps" is 9 / 8 = 1, and the last
  // case wraps modulo 2^64. Blanks are accepted only between number and unit, not around the text.
  const Case cases[] = {
      {"100", 100ull * 1000000 / 8},
      {"+100", 100ull * 1000000 / 8},
      {"100 Mbps", 100ull * 1000000 / 8},
      {"100Mbps", 100ull * 1000000 / 8},
      {"100 MBps", 100ull * 1000000},
      {"10Kbps", 10ull * 1000 / 8},
      {"3 Gbps", 3ull * 1000000000 / 8},
      {"2 TBps", 2000000000000ull},
      {"9 bps", 1},
      {"9 Bps", 9},
      {"1 mbps", 0},  // unit letters are upper case only
      {"-5", 0},
      {"", 0},
      {"Mbps", 0},
      {"100 Mbit", 0},
      {" 100 Mbps", 0},
      {"100 Mbps ", 0},
      {"1.5 Mbps", 0},
      {"99999999999999999999 Bps", 0},                                // more digits than 64 bits hold
      {"18446744073709551615 KBps", 18446744073709551615ull * 1000},  // wraps around
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

TEST(ToStringSlice, Table) {
  using nlohmann::json;
  EXPECT_EQ(*ToStringSlice(json("a")), (std::vector<std::string>{"a"}));
  EXPECT_EQ(*ToStringSlice(json::array({1, "b", true})), (std::vector<std::string>{"1", "b", "true"}));
  EXPECT_EQ(*ToStringSlice(json::array({1.5, -3, nullptr})), (std::vector<std::string>{"1.5", "-3", "<nil>"}));
  EXPECT_TRUE(ToStringSlice(json::array())->empty());
  // A lone number, boolean or null is refused, although the same value inside a list is turned
  // into text.
  for (const json& bad : {json(5), json::object({{"a", 1}}), json(true), json(nullptr)}) {
    auto r = ToStringSlice(bad);
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_EQ(r.error().Message(), "value format error, must be string or array");
  }
}

TEST(Reverse, KeepsCharactersWhole) {
  EXPECT_EQ(Reverse("abc"), "cba");
  EXPECT_EQ(Reverse(""), "");
  // The literal is split because b and a are hex digits and would otherwise be read as part of the
  // \x91 escape.
  EXPECT_EQ(Reverse("ab\xE4\xBA\x91"),
            "\xE4\xBA\x91"
            "ba");                                                 // 云
  EXPECT_EQ(Reverse("x\xF0\x9F\x98\x80y"), "y\xF0\x9F\x98\x80x");  // emoji
  EXPECT_EQ(Reverse("a\xFF"
                    "b"),
            "b\xEF\xBF\xBD"
            "a");  // invalid -> U+FFFD
}

TEST(MapHash, StableWithinARun) {
  EXPECT_EQ(MapHash("example.com"), MapHash(std::string("example.com")));
  EXPECT_NE(MapHash("example.com"), MapHash("example.org"));
  // Both texts leave a zero tail; only the length, 0 against 1, tells them apart.
  EXPECT_NE(MapHash(""), MapHash(std::string_view("\0", 1)));
  const uint64_t h = MapHash("id");
  const auto id = GlobalID("id");
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(id[i], static_cast<uint8_t>(h >> (8 * i)));
}

TEST(EscapeHTMLInJSON, RewritesOnlyMarkupBytes) {
  // The second case shows that JSON free of markup bytes passes through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"a":"<b>&"})", R"({"a":"\u003cb\u003e\u0026"})"},
      {R"(["plain",1,true])", R"(["plain",1,true])"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeHTMLInJSON(in), want) << in;
}

}  // namespace
}  // namespace zelk::utils
