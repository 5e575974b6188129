#include "kernel/common/jsontext/json_text.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelk::jsontext {
namespace {

std::string TreeDump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Written(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonText, StringsReadAsTheTreeDumpsThem) {
  const std::vector<std::string> cases = {
      "",
      "plain host.example",
      "quote \" backslash \\ slash /",
      std::string("nul \0 in the middle", 19),
      "\b\f\n\r\t\x01\x1f\x7f",
      "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80",  // two, three and four bytes
      "\xc3",                                                   // cut after the lead byte
      "\xe4\xb8",                                               // cut inside three bytes
      "a\x80z",                                                 // a lone continuation
      "\xc0\xaf",                                               // overlong slash
      "\xe0\x80\xaf",                                           // overlong, three bytes
      "\xed\xa0\x80",                                           // a surrogate
      "\xf4\x90\x80\x80",                                       // past U+10FFFF
      "\xf5\x80\x80\x80",                                       // no such lead byte
      "\xff\xfe ok \xc3\xa9",
      "\xe4\xb8z\xe4\xb8\xad",  // a cut sequence, then a good one
  };
  for (const auto& s : cases) {
    EXPECT_EQ(Written(s), TreeDump(nlohmann::ordered_json(s))) << ::testing::PrintToString(s);
  }
}

// Random bytes biased towards UTF-8 lead and continuation bytes find the cases a table misses.
TEST(JsonText, RandomBytesReadAsTheTreeDumpsThem) {
  std::mt19937 rng(33);
  const uint8_t pool[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xdf, 0xe0, 0xed,
                          0xef, 0xf0, 0xf4, 0xf5, 0xa0, 0x9f, 0x90, 0x8f, 0xc0, 0xff};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 8, '\0');
    for (auto& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    ASSERT_EQ(Written(s), TreeDump(nlohmann::ordered_json(s))) << ::testing::PrintToString(s);
  }
}

TEST(JsonText, AnObjectReadsAsTheTree) {
  std::string out = "x";
  Object o(out);
  o.Put("s", std::string("t\"ext"));
  o.Put("view", std::string_view("v"));
  o.Put("c", "chars");
  o.Put("yes", true);
  o.Put("neg", int64_t{-42});
  o.Put("byte", uint8_t{46});
  o.Put("list", std::vector<std::string>{"a", "b\n"});
  o.Put("empty", std::vector<std::string>{});
  o.PutNull("none");
  o.Key("raw") += "{}";
  o.End();

  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["s"] = "t\"ext";
  j["view"] = "v";
  j["c"] = "chars";
  j["yes"] = true;
  j["neg"] = -42;
  j["byte"] = 46;
  j["list"] = {"a", "b\n"};
  j["empty"] = nlohmann::ordered_json::array();
  j["none"] = nullptr;
  j["raw"] = nlohmann::ordered_json::object();
  EXPECT_EQ(out, "x" + TreeDump(j));
}

}  // namespace
}  // namespace zelk::jsontext
