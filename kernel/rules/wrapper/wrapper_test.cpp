/*
 * Drives a wrapped rule through hits, misses and the disabled state, and checks the text forms and
 * atomic operations of the time type the wrapper stores. Rules come from the real rule parser, so
 * the forwarded fields are tested on a parsed line. The time test sets the process's time zone and
 * drops it again at its end.
 */
#include "kernel/rules/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kernel/common/testing/run_task.h"
#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"

namespace zelk::rules::wrapper {
namespace {

api::RulePtr Wrap(std::string_view line) {
  const auto parts = common::ParseRulePayload(line, true);
  return NewRuleWrapper(*ParseRule(parts.Keyword, parts.Payload(), parts.Target, parts.Params, nullptr));
}

// The task borrows md and helper by reference, so it has to finish before this function returns.
api::MatchResult MatchOn(api::Rule& rule, const std::string& host) {
  api::Metadata md;
  md.Host = host;
  api::RuleMatchHelper helper;
  return testing::RunTask([&] { return rule.Match(md, helper); });
}

TEST(RuleWrapperTest, CountsHitsAndMissesUntilDisabled) {
  auto rule = Wrap("DOMAIN-SUFFIX,a.test,Proxy");
  auto& w = dynamic_cast<RuleWrapper&>(*rule);
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(w.HitCount(), 0u);
  EXPECT_EQ(w.HitAt(), epoch);
  EXPECT_EQ(w.MissAt(), epoch);
  EXPECT_EQ(w.Adapter(), "Proxy");
  EXPECT_EQ(w.Payload(), "a.test");
  EXPECT_EQ(w.RuleType(), api::RuleType::DomainSuffix);
  EXPECT_EQ(w.Unwrap()->Payload(), "a.test");

  // Taken before the first evaluation, so both stored times must be at or after it.
  const auto before = std::chrono::system_clock::now();
  EXPECT_TRUE(MatchOn(w, "x.a.test").Matched);
  EXPECT_EQ(MatchOn(w, "x.a.test").Adapter, "Proxy");
  EXPECT_FALSE(MatchOn(w, "b.test").Matched);
  EXPECT_EQ(w.HitCount(), 2u);
  EXPECT_EQ(w.MissCount(), 1u);
  EXPECT_GE(w.HitAt(), before);
  EXPECT_GE(w.MissAt(), before);

  w.SetDisabled(true);
  EXPECT_TRUE(w.IsDisabled());
  // Even a host that matches the rule comes back unmatched and without an adapter.
  const auto r = MatchOn(w, "x.a.test");
  EXPECT_FALSE(r.Matched);
  EXPECT_EQ(r.Adapter, "");
  MatchOn(w, "b.test");
  EXPECT_EQ(w.HitCount(), 2u);
  EXPECT_EQ(w.MissCount(), 1u);
  w.SetDisabled(false);
  EXPECT_TRUE(MatchOn(w, "a.test").Matched);
  EXPECT_EQ(w.HitCount(), 3u);
}

TEST(AtomicTimeTest, TextFormsInLocalTime) {
  setenv("TZ", "UTC-02:00", 1);  // two hours east of UTC
  tzset();
  AtomicTime t;
  EXPECT_EQ(t.MarshalText(), "1970-01-01T02:00:00+02:00");
  ASSERT_TRUE(t.UnmarshalText("2026-12-16T10:00:00.123400Z").has_value());
  EXPECT_EQ(t.MarshalText(), "2026-12-16T12:00:00.1234+02:00");
  // 10:00 at -01:30 is 11:30 UTC, which is 13:30 at +02:00.
  ASSERT_TRUE(t.UnmarshalText("2026-12-16T10:00:00-01:30").has_value());
  EXPECT_EQ(t.MarshalText(), "2026-12-16T13:30:00+02:00");
  const auto kept = t.Load();
  // In turn: a blank for the T, a day that does not exist, no offset, a point without digits, an
  // offset without its colon, no time.
  for (const char* bad : {"2026-12-16 10:00:00Z", "2026-02-30T10:00:00Z", "2026-12-16T10:00:00",
                          "2026-12-16T10:00:00.Z", "2026-12-16T10:00:00+0100", "x"}) {
    EXPECT_FALSE(t.UnmarshalText(bad).has_value()) << bad;
  }
  EXPECT_EQ(t.Load(), kept);
  // The first call finds kept and stores the epoch, so the same call again finds the epoch and
  // fails; Swap then returns that epoch.
  EXPECT_TRUE(t.CompareAndSwap(kept, {}));
  EXPECT_FALSE(t.CompareAndSwap(kept, {}));
  EXPECT_EQ(t.Swap(kept), std::chrono::system_clock::time_point{});
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace zelk::rules::wrapper
