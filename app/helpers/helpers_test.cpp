/*
 * Checks the UI helpers one group at a time against fixed inputs and exact results: labels,
 * locales, durations, text checks, random secrets, epoch times, list edits and decoding with a
 * fallback. The tests share no state of their own; the last one swaps the global print sink for a
 * collector and puts the former sink back before it checks anything. Clock cases pass now
 * explicitly, so an age does not depend on how fast the test runs.
 */
#include "app/helpers/helpers.h"

#include <set>

#include <gtest/gtest.h>

#include "app/common/print/print.h"

namespace zelk::ui {
namespace {

using namespace std::chrono_literals;

TEST(Helpers, LabelsLocalesAndDurations) {
  // Only a number in brackets at the very end counts as a counter: "a(1)b" gains a new one, while
  // "name(9)" grows a digit to "name(10)".
  struct {
    const char *in, *out;
  } labels[] = {{"name", "name(1)"}, {"name(1)", "name(2)"}, {"name(9)", "name(10)"}, {"name(123)", "name(124)"},
                {"(1)", "(2)"},      {"x(99)", "x(100)"},    {"a(1)b", "a(1)b(1)"},   {"", "(1)"}};
  for (const auto& c : labels) EXPECT_EQ(getOverwriteLabel(c.in), c.out) << c.in;

  EXPECT_EQ(getLocaleForString("zh"), (Locale{"zh", std::nullopt, std::nullopt}));
  // With two parts the second is taken as the region, not the script; the script appears only in
  // the three-part form.
  EXPECT_EQ(getLocaleForString("zh_CN"), (Locale{"zh", std::nullopt, "CN"}));
  EXPECT_EQ(getLocaleForString("zh_Hant_TW"), (Locale{"zh", "Hant", "TW"}));
  EXPECT_EQ(getLocaleForString("a_b_c_d"), std::nullopt);
  EXPECT_EQ(getLocaleForString(std::nullopt), std::nullopt);

  EXPECT_EQ(getTimeText((3600 + 120 + 3) * 1000), "01:02:03");
  // 25 * 3600 + 61 is 90061 seconds: one day, one hour, one minute and one second.
  EXPECT_EQ(getTimeText((25 * 3600 + 61) * 1000), "1d 01:01:01");
  // One millisecond short of a day: the fraction is dropped, not rounded up to "1d".
  EXPECT_EQ(getTimeText(86399999), "23:59:59");
  EXPECT_EQ(getTimeText(-1), "00:00:00");
}

TEST(Helpers, TextChecksAndSecrets) {
  EXPECT_TRUE(isUrl("https://example.com/x"));
  EXPECT_TRUE(isUrl("FTP://user@host:21"));
  EXPECT_FALSE(isUrl("example.com"));
  EXPECT_FALSE(isUrl("mailto://x"));
  EXPECT_FALSE(isUrl("http:///path"));
  EXPECT_TRUE(isSvg("a.svg"));
  EXPECT_FALSE(isSvg("a.SVG"));
  EXPECT_EQ(toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(takeFirstValid("  x ", {"y"}), "x");
  EXPECT_EQ(takeFirstValid("  ", {std::nullopt, " ", " y "}), "y");
  EXPECT_EQ(takeFirstValid(std::nullopt, {}), "");

  EXPECT_EQ(generateRandomSecret(0), "");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = generateRandomSecret(16);
    ASSERT_EQ(s.size(), 16u);
    // isalnum is undefined for negative values, hence the cast from char.
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 50u);
  std::string r = generateRandomString();
  EXPECT_GE(r.size(), 20u);
}

TEST(Helpers, EpochTimesAndAges) {
  EXPECT_EQ(unixEpochToMillis(1700000000), 1700000000000);
  EXPECT_EQ(unixEpochToMillis(1700000000123), 1700000000123);
  // 2^62 lies beyond what the clock can hold, so the result has to stay far in the future instead
  // of wrapping round.
  EXPECT_GT(dateTimeFromUnixEpoch(int64_t{1} << 62), std::chrono::system_clock::now() + 24h * 365 * 200);
  EXPECT_LT(dateTimeFromUnixEpoch(-(int64_t{1} << 62)), std::chrono::system_clock::time_point{} - 24h * 365 * 200);
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(getLastUpdateTimeDesc(now - 59s, now), "Just now");
  EXPECT_EQ(getLastUpdateTimeDesc(now - 61min, now), "1 hours ago");
  EXPECT_EQ(getLastUpdateTimeDesc(now - 5min, now), "5 minutes ago");
  EXPECT_EQ(getLastUpdateTimeDesc(now - 24h * 400, now), "1 years ago");
  EXPECT_EQ(getLastUpdateTimeDesc(now - 24h * 45, now), "1 months ago");
  EXPECT_EQ(getLastUpdateTimeDesc(std::chrono::system_clock::time_point{}, now), "Unknown");
}

TEST(Helpers, ListEditsAndDecodingWithRecovery) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(safeLast(v, 0), 3);
  EXPECT_EQ(safeLast(std::vector<int>{}, 7), 7);
  // A match is replaced where it stands; without one the value goes to the front. Both calls start
  // from the same unchanged v.
  EXPECT_EQ(copyAndPut(v, 20, [](int x) { return x == 2; }), (std::vector<int>{1, 20, 3}));
  EXPECT_EQ(copyAndPut(v, 9, [](int x) { return x == 5; }), (std::vector<int>{9, 1, 2, 3}));
  EXPECT_EQ(copyAndReorder(v, 0, 2), (std::vector<int>{2, 3, 1}));
  std::map<std::string, int> cache;
  int built = 0;
  EXPECT_EQ(updateCacheValue(cache, std::string("k"), [&] { return ++built; }), 1);
  // A second run of the builder would return 2, so the 1 shows that the stored value was used.
  EXPECT_EQ(updateCacheValue(cache, std::string("k"), [&] { return ++built; }), 1);
  std::set<int> s{1};
  addOrRemove(s, 1);
  addOrRemove(s, 2);
  EXPECT_EQ(s, (std::set<int>{2}));

  std::vector<std::string> warnings;
  auto previous = commonPrint().SetSink([&](PrintLevel level, const std::string& line) {
    if (level == PrintLevel::warning) warnings.push_back(line);
  });
  int value = decodeOrRestoreDefault<int>(
      "settings", [] { return Result<int>(Fail(Error::Format("bad json"))); }, [] { return 5; });
  // A thrown exception must lead to the default just as a returned failure does.
  int thrown = decodeOrRestoreDefault<int>(
      "settings", []() -> Result<int> { throw std::runtime_error("x"); }, [] { return 6; });
  int good = decodeOrRestoreDefault<int>(
      "settings", [] { return Result<int>(4); }, [] { return 5; });
  // The sink refers to the local warnings, and a failed ASSERT leaves the test at once, so the
  // former sink returns first.
  commonPrint().SetSink(std::move(previous));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(thrown, 6);
  EXPECT_EQ(good, 4);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Discarded damaged settings and restored defaults: Format error: bad json");
}

}  // namespace
}  // namespace zelk::ui
