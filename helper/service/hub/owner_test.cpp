/*
 * Runs the ID parser and the environment reader over tables of inputs and expected errors. The
 * variables come from a map, so the process environment is neither read nor changed. Errors are
 * checked on two levels: the outer message and the cause beneath it.
 */
#include "helper/service/hub/owner.h"

#include <gtest/gtest.h>

#include <map>

namespace zelk::hub {
namespace {

EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  // The closure owns the map, so the lookup stays valid after the caller's temporary is gone.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The largest 32-bit value, 4294967295, is accepted and the next one refused. A zero parses as a
// number and therefore gets its own message.
TEST(ParseOwnerId, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<uint32_t> id;
    std::string error;
  } cases[] = {
      {" 1000\t", 1000, ""},
      {"+1000", 1000, ""},
      {"4294967295", 4294967295u, ""},
      {"-1", std::nullopt, "expected an unsigned ID"},
      {"0", std::nullopt, "expected a non-root ID"},
      {"+0", std::nullopt, "expected a non-root ID"},
      {"4294967296", std::nullopt, "expected an unsigned ID"},
      {"", std::nullopt, "expected an unsigned ID"},
      {"+", std::nullopt, "expected an unsigned ID"},
      {"++1", std::nullopt, "expected an unsigned ID"},
      {"10 00", std::nullopt, "expected an unsigned ID"},
      {"0x10", std::nullopt, "expected an unsigned ID"},
  };
  for (const Case& c : cases) {
    auto r = parse_owner_id(c.text);
    if (c.id) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.id) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
  // The number parser's complaint is kept as the cause.
  auto r = parse_owner_id("-1");
  ASSERT_NE(r.error().Cause(), nullptr);
}

TEST(OwnerFromEnv, ReadsBothIds) {
  auto r = owner_from_env(MapEnv({{kOwnerUidVar, "1000"}, {kOwnerGidVar, " 1001 "}}));
  ASSERT_TRUE(r.has_value());
  // The blanks around 1001 show that trimming also applies to values from the environment.
  EXPECT_EQ(*r, (OwnerIdentity{1000, 1001}));
}

// The second case has a bad group ID as well, yet the missing user ID is reported because it is
// read first. The byte 0xFF is not valid UTF-8 and so counts as not set.
TEST(OwnerFromEnv, ReportsTheFirstProblem) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
    std::string cause;
  } cases[] = {
      {{}, "ZELKCLOUD_HELPER_OWNER_UID is not set", ""},
      {{{kOwnerGidVar, "0"}}, "ZELKCLOUD_HELPER_OWNER_UID is not set", ""},
      {{{kOwnerUidVar, "1000"}}, "ZELKCLOUD_HELPER_OWNER_GID is not set", ""},
      {{{kOwnerUidVar, "1000"}, {kOwnerGidVar, "0"}},
       "ZELKCLOUD_HELPER_OWNER_GID is not a usable ID",
       "expected a non-root ID"},
      {{{kOwnerUidVar, "abc"}, {kOwnerGidVar, "1000"}},
       "ZELKCLOUD_HELPER_OWNER_UID is not a usable ID",
       "expected an unsigned ID"},
      {{{kOwnerUidVar, "\xff"}, {kOwnerGidVar, "1000"}}, "ZELKCLOUD_HELPER_OWNER_UID is not set", ""},
  };
  for (const Case& c : cases) {
    auto r = owner_from_env(MapEnv(c.env));
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
    ASSERT_NE(r.error().Cause(), nullptr);
    // An empty expected cause means that only its presence is checked.
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error().Cause()->Message(), c.cause);
    }
  }
}

}  // namespace
}  // namespace zelk::hub
