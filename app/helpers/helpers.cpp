/*
 * Provides text and time helpers: copy labels, durations, URL checks, random strings, epoch
 * conversion and relative ages. They work on their arguments alone, apart from the random sources,
 * the local time zone, the localisation and the log. Epoch values go through unixEpochToMillis on
 * their way to a time point. Unusable input mostly gives a fallback value, but
 * generateRandomSecret aborts the process when its random source fails.
 */
#include "app/helpers/helpers.h"

#include <openssl/rand.h>

#include <ctime>
#include <random>

#include "app/common/crypto/crypto.h"
#include "app/common/print/print.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"

namespace zelk::ui {
namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string Two(int64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); }

// Writes at most three bytes, so cp must stay below 0x10000, as the range drawn in
// generateRandomString does. 0x4E00 becomes e4 b8 80.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace

std::string getOverwriteLabel(std::string_view label) {
  if (label.size() >= 3 && label.back() == ')') {
    size_t open = label.rfind('(');
    std::string_view digits =
        open == std::string_view::npos ? std::string_view() : label.substr(open + 1, label.size() - open - 2);
    // Anything but digits in the last parentheses belongs to the name: "a(b)" becomes "a(b)(1)",
    // and "a()" becomes "a()(1)".
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(), IsDigit)) {
      // Adds one to a decimal number of any length.
      std::string n(digits);
      int i = static_cast<int>(n.size()) - 1;
      while (i >= 0 && n[i] == '9') n[i--] = '0';
      // Below 0 means every digit was a nine: "99" is now "00" and gets a 1 in front, "100". "199"
      // stops at its first digit and becomes "200".
      if (i < 0) {
        n.insert(n.begin(), '1');
      } else {
        ++n[i];
      }
      return std::string(label.substr(0, open + 1)) + n + ")";
    }
  }
  return std::string(label) + "(1)";
}

std::string getTimeText(int64_t ms) {
  if (ms < 0) return "00:00:00";
  int64_t seconds = ms / 1000;
  int64_t days = seconds / 86400;
  // Hours stay below 24 because full days are split off: 90061000 ms is 90061 s, which gives "1d
  // 01:01:01". Part seconds are dropped.
  int64_t hours = days > 0 ? (seconds % 86400) / 3600 : seconds / 3600;
  std::string clock = Two(hours) + ":" + Two((seconds / 60) % 60) + ":" + Two(seconds % 60);
  return days > 0 ? std::to_string(days) + "d " + clock : clock;
}

std::string getTrayIconPath(TrayIconColor color) {
  switch (color) {
    case TrayIconColor::kDefault:
      return "assets/images/icon.png";
    case TrayIconColor::blue:
      return "assets/images/icon_blue.png";
    case TrayIconColor::green:
      return "assets/images/icon_green.png";
    case TrayIconColor::red:
      return "assets/images/icon_red.png";
  }
  // Reached only by a value that is none of the enumerators.
  return "assets/images/icon.png";
}

bool isUrl(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = Lower(std::string(text.substr(0, sep)));
  if (scheme != "http" && scheme != "https" && scheme != "ftp") return false;
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information may hold a colon itself, so it goes before the port is cut off; otherwise
  // "user:pw@host:80" would give "user" as the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed IPv6 address has colons of its own, so it skips the port split. It needs a closing
  // bracket with something before it: in "[]" close is 1, which fails.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close != std::string_view::npos && close > 1;
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) { return IsAsciiSpace(c); });
}

bool isSvg(std::string_view text) { return text.ends_with(".svg"); }

std::string toMd5(std::string_view text) { return Md5Hex(text); }

std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& fallbacks) {
  if (text) {
    std::string t = Trim(*text);
    if (!t.empty()) return t;
  }
  for (const auto& f : fallbacks) {
    if (!f) continue;
    std::string t = Trim(*f);
    if (!t.empty()) return t;
  }
  return {};
}

std::string generateRandomSecret(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(n);
  unsigned char buf[64];
  // Rejected bytes can leave a round of 64 short, so rounds go on until n characters are there;
  // spare bytes are dropped.
  while (static_cast<int>(out.size()) < n) {
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no secret is better than a weak one
    for (unsigned char b : buf) {
      // 248 = 4 x 62: higher bytes are rejected so every character is equally likely.
      if (b < 248 && static_cast<int>(out.size()) < n) out += kAlphanumeric[b % 62];
    }
  }
  return out;
}

std::string generateRandomString() {
  // One generator per thread, seeded at first use, so threads share no state. It is predictable,
  // so secrets come from generateRandomSecret instead.
  static thread_local std::mt19937 gen{std::random_device{}()};
  // Counts characters, not bytes: an ideograph adds three bytes to the string.
  int length = 20 + std::uniform_int_distribution<int>(0, 180)(gen);
  std::uniform_int_distribution<int> coin(0, 1), ascii(0, 61), cjk(0x4E00, 0x9FA5);
  std::string out;
  for (int i = 0; i < length; ++i) {
    if (coin(gen)) {
      out += kAlphanumeric[ascii(gen)];
    } else {
      AppendUtf8(out, static_cast<char32_t>(cjk(gen)));
    }
  }
  return out;
}

int64_t unixEpochToMillis(int64_t value) {
  // 1700000000 becomes 1700000000000, while 1700000000000 comes back unchanged. The bound also
  // keeps the multiplication far from overflow.
  if (value > 99999999999 || value < -99999999999) return value;
  return value * 1000;
}

std::chrono::system_clock::time_point dateTimeFromUnixEpoch(int64_t value) {
  // The clock's own range (about 292 years each way) is narrower than 10^8 days.
  using std::chrono::milliseconds;
  // The clock may tick finer than a millisecond, so a larger count would overflow when turned into
  // its duration. Values beyond the limit end up at the nearest end.
  constexpr int64_t kLimit =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::max()).count() - 1;
  int64_t ms = std::clamp(unixEpochToMillis(value), -kLimit, kLimit);
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string getLastUpdateTimeDesc(std::chrono::system_clock::time_point time,
                                  std::chrono::system_clock::time_point now) {
  const auto& l10n = app::AppLocalizations::of();
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // The year is judged in local time, and any time within 1970 counts as unknown, which covers an
  // epoch value left at 0.
  if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 <= 1970) return l10n.unknown();
  using namespace std::chrono;
  auto diff = now - time;
  // Full spans of 24 hours, not calendar days: 23 hours ago is given in hours even across
  // midnight.
  int64_t days = duration_cast<hours>(diff).count() / 24;
  // Years are 365 days and months 30, both rounded down: 364 days gives 12 months, 365 gives 1
  // year.
  if (days > 364) return l10n.yearsAgo(days / 365);
  if (days > 29) return l10n.monthsAgo(days / 30);
  if (days >= 1) return l10n.daysAgo(days);
  int64_t h = duration_cast<hours>(diff).count();
  if (h >= 1) return l10n.hoursAgo(h);
  int64_t m = duration_cast<minutes>(diff).count();
  // A time in the future ends here too, since its negative difference passes none of the tests
  // above.
  if (m < 1) return l10n.justNow();
  return l10n.minutesAgo(m);
}

void LogRestoredDefault(std::string_view what, const Error& error) {
  commonPrint().log("Discarded damaged " + std::string(what) + " and restored defaults: " + compactError(error),
                    PrintLevel::warning);
}

}  // namespace zelk::ui
