/*
 * Renders delay-test results as JSON and time points as RFC 3339 text. The four to_json overloads
 * forward to two templates, so the sorted and the insertion-ordered JSON types get the same
 * fields; a state nests its tests through DelayJSON, which formats each time with FormatRFC3339.
 */
#include "kernel/api/adapters.h"

#include <time.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zelk::api {
namespace {

template <class J>
void DelayJSON(J& j, const DelayHistory& h) {
  j = J::object();
  j["time"] = FormatRFC3339(h.Time);
  j["delay"] = h.Delay;
}

template <class J>
void StateJSON(J& j, const ProxyState& s) {
  j = J::object();
  j["alive"] = s.Alive;
  // Starting from an array makes an empty history print as [] and not as null.
  J history = J::array();
  for (const auto& h : s.History) {
    J item;
    DelayJSON(item, h);
    history.push_back(std::move(item));
  }
  j["history"] = std::move(history);
}

}  // namespace

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Division truncates toward zero, so -1.5 s gives secs -1 and frac -500000000; the correction
  // below turns that into -2 and 500000000.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {  // before 1970: floor to the second below
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine padded digits keep leading zeros; frac is non-zero, so the trimming stops before the
    // string empties.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    // The sign is already taken: -12600 becomes 12600, giving 3 hours and 210 % 60 = 30 minutes,
    // "-03:30".
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

void to_json(nlohmann::json& j, const DelayHistory& h) { DelayJSON(j, h); }
void to_json(nlohmann::ordered_json& j, const DelayHistory& h) { DelayJSON(j, h); }
void to_json(nlohmann::json& j, const ProxyState& s) { StateJSON(j, s); }
void to_json(nlohmann::ordered_json& j, const ProxyState& s) { StateJSON(j, s); }

}  // namespace zelk::api
