/*
 * Builds browser-like request headers from version numbers estimated from the date. The functions
 * ending in At are plain arithmetic on a time and a draw r, and their namesakes without arguments
 * add the clock and a fresh draw on each call. Ids() calls those once and keeps the finished
 * strings, which applyMasqueradedHeaders copies into a request. TryDefaultHeadersWith reads
 * User-Agent to choose the identity, so the caller's own headers must already be in the map.
 */
#include "kernel/transport/xhttp/browser.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/utils/random.h"

namespace zelk::xhttp {
namespace {

constexpr int64_t kDay = 86400;

// Days from the epoch to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end. For 1970-01-01, y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080, and 584388 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int LocalYear(int64_t now) {
  std::time_t t = std::time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

// Indexed by the 15-day steps that SafariVersionAt counts from its yearly anchor; 25 entries cover
// a whole year.
constexpr std::array<int, 25> kSafariMinor = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,
                                              4, 4, 4, 5, 5, 5, 5, 5, 6, 6, 6, 6};
constexpr std::array<char, 11> kGreasyChars = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
constexpr std::array<const char*, 3> kGreasedVersions = {"8", "99", "24"};
constexpr std::array<std::array<int, 3>, 6> kOrders = {
    {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};

std::string Item(std::string_view brand, std::string_view version) {
  return fmt::format("\"{}\";v=\"{}\"", brand, version);
}

// Computed once at start: the identities stay fixed within a run.
struct Identities {
  // Members initialise in declaration order, so each version must stand above the strings built
  // from it. Chrome and Edge share one draw.
  int chrome = ChromeVersion();
  int firefox = FirefoxVersion();
  std::string curl = CurlVersion();
  std::string safari = SafariVersion();
  std::string chromeUA = fmt::format(
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/{}.0.0.0 Safari/537.36",
      chrome);
  std::string chromeHints = getGreasedChUa(chrome, "chrome");
  std::string edgeUA = fmt::format("{} Edg/{}.0.0.0", chromeUA, chrome);
  std::string edgeHints = getGreasedChUa(chrome, "edge");
  std::string firefoxUA =
      fmt::format("Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:{0}.0) Gecko/20100101 Firefox/{0}.0", firefox);
  std::string safariUA = fmt::format(
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/{} "
      "Safari/605.1.15",
      safari);
  std::string curlUA = "curl/" + curl;
};

const Identities& Ids() {
  static const Identities ids;
  return ids;
}

}  // namespace

// Squaring r favours short delays, from 0 to 104 days. With days 100 past the base date and r =
// 0.5, the delay is 26 and (100 - 26 - 35) / 35 = 1, giving 145. Division truncates toward zero,
// so differences from -34 to 34 all give 144.
int ChromeVersionAt(int64_t days, double r) {
  return int(144 + (days - DaysFromCivil(2026, 1, 13) - int64_t(std::floor(105 * r * r)) - 35) / 35);
}

int FirefoxVersionAt(int64_t days, double r) {
  return int(128 + (days - DaysFromCivil(2024, 7, 29) - int64_t(std::floor(50 * r * r)) - 25) / 30);
}

// 500 days past the base date with r = 0.5, (500 - 41 - 60) / 57 = 7 gives "8.7.0".
std::string CurlVersionAt(int64_t days, double r) {
  return fmt::format("8.{}.0", (days - DaysFromCivil(2023, 3, 20) - int64_t(std::floor(165 * r * r)) - 60) / 57);
}

std::string SafariVersionAt(int64_t now, int y, double r) {
  const int64_t k = int64_t(std::floor(75 * r * r * r));
  int64_t anchor = (DaysFromCivil(y, 9, 23) + k) * kDay;
  // Before this year's anchor the previous year's release still counts, so a local year one off
  // from UTC around New Year gives the same result. 100 days after the 2025 anchor, index 6
  // selects minor 2 and the version is "26.2".
  if (now < anchor) {
    --y;
    anchor = (DaysFromCivil(y, 9, 23) + k) * kDay;
  }
  int64_t index = std::clamp<int64_t>((now - anchor) / 1296000, 0, int64_t(kSafariMinor.size()) - 1);
  return fmt::format("{}.{}", y - 1999, kSafariMinor[size_t(index)]);
}

int ChromeVersion() { return ChromeVersionAt(NowSeconds() / kDay, utils::FastRandomUnit()); }
int FirefoxVersion() { return FirefoxVersionAt(NowSeconds() / kDay, utils::FastRandomUnit()); }
std::string CurlVersion() { return CurlVersionAt(NowSeconds() / kDay, utils::FastRandomUnit()); }
std::string SafariVersion() {
  int64_t now = NowSeconds();
  return SafariVersionAt(now, LocalYear(now), utils::FastRandomUnit());
}

std::vector<std::string> getUngreasedChUa(int v, std::string_view brand) {
  const size_t uv = size_t(v < 0 ? -v : v);
  // The version alone picks the filler brand, so equal versions give equal hints: 144 % 11 = 1 and
  // 145 % 11 = 2 give "Not(A:Brand", and 144 % 3 = 0 gives version "8".
  std::string grease = fmt::format("Not{}A{}Brand", kGreasyChars[uv % 11], kGreasyChars[(uv + 1) % 11]);
  std::vector<std::string> out = {Item(grease, kGreasedVersions[uv % 3]), Item("Chromium", std::to_string(v))};
  if (brand == "chrome") out.push_back(Item("Google Chrome", std::to_string(v)));
  if (brand == "edge") out.push_back(Item("Microsoft Edge", std::to_string(v)));
  return out;
}

std::string getGreasedChUa(int v, std::string_view brand) {
  auto items = getUngreasedChUa(v, brand);
  if (items.size() != 3) return fmt::format("{}", fmt::join(items, ", "));
  const auto& order = kOrders[size_t(v < 0 ? -v : v) % 6];
  std::array<std::string, 3> placed;
  // order[i] is the position item i goes to, not the item taken for position i. Version 147 uses
  // {1, 2, 0}: the browser brand comes first, the filler second and Chromium last.
  for (size_t i = 0; i < 3; ++i) placed[size_t(order[i])] = items[i];
  return fmt::format("{}, {}, {}", placed[0], placed[1], placed[2]);
}

void applyMasqueradedHeaders(Header& h, std::string_view browser, std::string_view kind) {
  const auto& ids = Ids();
  if (browser == "chrome" || browser == "edge") {
    const bool edge = browser == "edge";
    h["Sec-CH-UA"] = {edge ? ids.edgeHints : ids.chromeHints};
    h["Sec-CH-UA-Mobile"] = {"?0"};
    h["Sec-CH-UA-Platform"] = {"\"Windows\""};
    h["DNT"] = {"1"};
    h["User-Agent"] = {edge ? ids.edgeUA : ids.chromeUA};
    h["Accept-Language"] = {"en-US,en;q=0.9"};
  } else if (browser == "firefox") {
    h["User-Agent"] = {ids.firefoxUA};
    h["DNT"] = {"1"};
    h["Accept-Language"] = {"en-US,en;q=0.5"};
  } else if (browser == "safari") {
    h["User-Agent"] = {ids.safariUA};
    h["Accept-Language"] = {"en-US,en;q=0.9"};
  } else if (browser == "curl") {
    h["User-Agent"] = {ids.curlUA};
    return;
  } else {
    // The default keyword is removed so that it is not sent as a literal user agent; any other
    // unknown name leaves the headers untouched.
    if (browser == kDefaultClientKeyword) h.erase("User-Agent");
    return;
  }
  if (kind != "fetch") return;
  h["Sec-Fetch-Mode"] = {"cors"};
  h["Sec-Fetch-Dest"] = {"empty"};
  h["Sec-Fetch-Site"] = {"same-origin"};
  // From here on, values the caller has set are kept, whereas the identity and Sec-Fetch headers
  // above overwrite.
  if (!h.contains("Priority")) {
    if (browser == "firefox") {
      h["Priority"] = {"u=4"};
    } else if (browser == "safari") {
      h["Priority"] = {"u=3, i"};
    } else {
      h["Priority"] = {"u=1, i"};
    }
  }
  if (!h.contains("Cache-Control")) h["Cache-Control"] = {"no-cache"};
  if (!h.contains("Pragma")) h["Pragma"] = {"no-cache"};
  if (!h.contains("Accept")) h["Accept"] = {"*/*"};
}

void TryDefaultHeadersWith(Header& h, std::string_view kind) {
  auto it = h.find("User-Agent");
  if (it == h.end()) {
    applyMasqueradedHeaders(h, "chrome", kind);
    return;
  }
  std::string ua = it->second.empty() ? std::string() : it->second.front();
  for (std::string_view b : {"curl", "edge", "firefox", "safari", "chrome"}) {
    if (ua == b) {
      applyMasqueradedHeaders(h, b, kind);
      return;
    }
  }
  // A user agent that matches no keyword, even an empty one, is the caller's own: it stays, and no
  // browser headers are added around it.
  if (ua == kDefaultClientKeyword) applyMasqueradedHeaders(h, kDefaultClientKeyword, kind);
}

}  // namespace zelk::xhttp
