/*
 * Converts a time held as atomic nanoseconds since the Unix epoch to and from RFC 3339 text.
 * MarshalText loads the value once and prints it in the local zone. UnmarshalText checks the text
 * from left to right and stores only after all of it has passed, so a failed parse keeps the old
 * time.
 */
#include "kernel/rules/wrapper/atomic_time.h"

#include <ctime>

#include <fmt/format.h>

namespace zelk::rules::wrapper {
namespace {

// On failure `out` may be unset or hold a partial number, so it counts only after true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  // The month indexes the table, so callers must have checked that it is 1 to 12.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last: 2024-02-29 counts as day 365 (from 0)
  // of year 2023.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the era is 4 and doe is 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string AtomicTime::MarshalText() const {
  const int64_t nanos = nanos_.load(std::memory_order_relaxed);
  int64_t secs = nanos / 1'000'000'000;
  int64_t frac = nanos % 1'000'000'000;
  // Division truncates towards zero, so times before 1970 borrow a second: -1 ns becomes second -1
  // with fraction 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (frac != 0) {
    // Padded to nine digits before trimming, so 50000000 ns prints as ".05".
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  const long offset = local.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long a = offset < 0 ? -offset : offset;
    // An offset of -12600 seconds prints as "-03:30".
    out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

Result<void> AtomicTime::UnmarshalText(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?} as RFC 3339: invalid", std::string(s)); };
  int year, month, day, hour, minute, second;
  // The length test precedes the direct indexing; 20 is the 19 characters up to the seconds plus
  // at least one for the zone.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t i = 19;
  int64_t frac = 0;
  if (s[i] == '.') {
    size_t n = 0;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are accepted but dropped.
      if (n < 9) frac = frac * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    // Scales short fractions to nanoseconds: ".25" gives 250000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00.
  const int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  nanos_.store(secs * 1'000'000'000 + frac, std::memory_order_relaxed);
  return {};
}

}  // namespace zelk::rules::wrapper
