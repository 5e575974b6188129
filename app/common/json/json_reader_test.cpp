/*
 * Pins down which date texts ParseIso8601 reads and to which Unix millisecond. Three tests split
 * the input: texts with a zone, checked against fixed instants; texts without one, checked against
 * mktime so that they hold in the test machine's own zone; and texts that must give nullopt.
 */
#include "app/common/json/json_reader.h"

#include <ctime>

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

constexpr int64_t kJan2At030405Utc = 1704164645000;  // 2024-01-02T03:04:05Z

TEST(ParseIso8601, DateTimesWithAZoneAreReadAsThatInstant) {
  // Offsets are subtracted to reach UTC: +01:00 lands 3,600,000 ms earlier, -0130 lands 5,400,000
  // ms later. Fraction digits count by place, so .07 is 70 ms, and those past the third are
  // dropped. Second 60 rolls into the next midnight.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"2024-01-02T03:04:05Z", kJan2At030405Utc},
      {"2024-01-02T03:04:05z", kJan2At030405Utc},
      {"2024-01-02 03:04:05Z", kJan2At030405Utc},
      {"2024-01-02T03:04:05 \t Z", kJan2At030405Utc},
      {"2024-01-02T03:04:05.5Z", kJan2At030405Utc + 500},
      {"2024-01-02T03:04:05,123456789Z", kJan2At030405Utc + 123},
      {"2024-01-02T03:04:05.07Z", kJan2At030405Utc + 70},
      {"2024-01-02T03:04Z", kJan2At030405Utc - 5000},
      {"2024-01-02T03:04:05+01:00", kJan2At030405Utc - 3600000},
      {"2024-01-02T03:04:05-0130", kJan2At030405Utc + 5400000},
      {"2024-01-02T03:04:05+01", kJan2At030405Utc - 3600000},
      {"2024-01-02Z", 1704153600000},
      {"2024-01-02 Z", 1704153600000},
      {"2024-01-02T23:59:60Z", 1704240000000},
      {"1969-12-31T23:59:59Z", -1000},
  };
  for (const auto& [text, millis] : cases) EXPECT_EQ(ParseIso8601(text), millis) << text;
}

TEST(ParseIso8601, ATextWithoutAZoneIsLocalTime) {
  std::tm tm{};
  tm.tm_year = 124;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // -1 lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  const int64_t local = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  EXPECT_EQ(ParseIso8601("2024-01-02T03:04:05"), local);
  EXPECT_EQ(ParseIso8601("2024-01-02 03:04:05.250"), local + 250);
  EXPECT_EQ(ParseIso8601("2024-01-02T03:04:05\r\n"), local);
  EXPECT_EQ(ParseIso8601("2024-01-02"), local - (3 * 3600 + 4 * 60 + 5) * 1000);
}

TEST(ParseIso8601, OtherTextsAreRefused) {
  // Near misses of accepted forms: ten fraction digits where nine pass, second 61 where 60 passes,
  // a space after the zone, a full-width digit.
  for (const char* text : {"", "2024", "24-01-02", "2024/01/02", " 2024-01-02", "2024-1-02", "2024-01-02x",
                           "2024-01-02T", "2024-01-02T03", "2024-01-02T03:4", "2024-01-02T03:04:5Z",
                           "2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.1234567890Z", "2024-01-02T03:04:05+1",
                           "2024-01-02T03:04:05+01:0", "2024-01-02T03:04:05+013", "2024-01-02T03:04:05ZZ",
                           "2024-01-02T03:04:05Z ", "2024-01-02t03:04:05Z", "2024-13-02", "2024-00-02",
                           "2024-01-32", "2024-01-00", "2024-01-02T24:00:00Z", "2024-01-02T03:60:00Z",
                           "2024-01-02T03:04:61Z", "２024-01-02"}) {
    EXPECT_EQ(ParseIso8601(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace zelk::ui
