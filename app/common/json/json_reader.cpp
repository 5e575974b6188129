/*
 * Decodes typed fields from a JSON object and converts between ISO 8601 texts and epoch
 * milliseconds. The typed getters look a key up through Get and record a mismatch through Fail,
 * then return a fallback, so a decoder can read all its fields in a row and check for failure
 * once. Date parsing runs in two stages: ScanDate checks the shape and cuts out the fields, then
 * ParseIso8601 checks ranges and computes the time.
 */
#include "app/common/json/json_reader.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace zelk::ui {

std::optional<int64_t> TruncatedInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The limits lie just inside the int64_t range (about 9.22e18), because casting a double
    // beyond it is undefined. Within them -2.7 becomes -2.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

// The reader keeps a reference, so the value must outlive it. After a failure here Get finds
// nothing, and the getters return their fallbacks.
JsonReader::JsonReader(const Json& value, std::string what) : value_(value), what_(std::move(what)) {
  if (!value_.is_object()) Fail(what_ + ": expected a JSON object");
}

Result<void> JsonReader::result() const {
  // The member Fail hides the free function of the same name, hence the qualifier.
  if (error_) return ui::Fail(*error_);
  return {};
}

void JsonReader::Fail(std::string message) {
  if (!error_) error_ = Error::Format(std::move(message));
}

std::string JsonReader::Where(std::string_view key) const { return what_ + "." + std::string(key); }

// Gives a pointer into the value read, or null for an absent key, a null value or a non-object,
// which callers thus cannot tell apart.
const Json* JsonReader::Get(std::string_view key) const {
  if (!value_.is_object()) return nullptr;
  auto it = value_.find(key);
  if (it == value_.end() || it->is_null()) return nullptr;
  return &*it;
}

bool JsonReader::Has(std::string_view key) const { return Get(key) != nullptr; }
const Json* JsonReader::Raw(std::string_view key) const { return Get(key); }

bool JsonReader::Missing(std::string_view key) {
  Fail(Where(key) + ": required key is missing");
  return false;
}

// OptInt is empty for an absent key and for a wrong type, so def comes back in both cases; only
// the wrong type records a failure.
int64_t JsonReader::Int(std::string_view key, int64_t def) { return OptInt(key).value_or(def); }

std::optional<int64_t> JsonReader::OptInt(std::string_view key) {
  const Json* v = Get(key);
  if (!v) return std::nullopt;
  auto n = TruncatedInt(*v);
  if (!n) Fail(Where(key) + ": expected a number");
  return n;
}

int64_t JsonReader::RequiredInt(std::string_view key) {
  // The comma expression records the failure, then returns a placeholder that counts for nothing
  // once ok() is false.
  if (!Has(key)) return Missing(key), 0;
  return Int(key, 0);
}

double JsonReader::Number(std::string_view key, double def) {
  const Json* v = Get(key);
  if (!v) return def;
  if (!v->is_number()) {
    Fail(Where(key) + ": expected a number");
    return def;
  }
  return v->get<double>();
}

bool JsonReader::Bool(std::string_view key, bool def) { return OptBool(key).value_or(def); }

std::optional<bool> JsonReader::OptBool(std::string_view key) {
  const Json* v = Get(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    Fail(Where(key) + ": expected a boolean");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::string JsonReader::String(std::string_view key, std::string def) {
  auto s = OptString(key);
  return s ? *s : def;
}

std::optional<std::string> JsonReader::OptString(std::string_view key) {
  const Json* v = Get(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    Fail(Where(key) + ": expected a text");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string JsonReader::RequiredString(std::string_view key) {
  if (!Has(key)) return Missing(key), std::string();
  return String(key);
}

std::optional<std::vector<std::string>> JsonReader::OptStrings(std::string_view key) {
  const Json* v = Get(key);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    Fail(Where(key) + ": expected a list of texts");
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      Fail(Where(key) + ": expected a list of texts");
      // One element of another type drops the whole list, not just that element.
      return std::nullopt;
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<std::string> JsonReader::Strings(std::string_view key, std::vector<std::string> def) {
  auto s = OptStrings(key);
  return s ? *s : def;
}

std::vector<std::string> JsonReader::RequiredStrings(std::string_view key) {
  if (!Has(key)) return Missing(key), std::vector<std::string>{};
  return Strings(key);
}

StringMap JsonReader::Map(std::string_view key, StringMap def) {
  const Json* v = Get(key);
  if (!v) return def;
  if (!v->is_object()) {
    Fail(Where(key) + ": expected an object");
    return def;
  }
  StringMap out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) {
      // Names the member as well, as in "what.key.member", and gives up the entries gathered so
      // far in favour of def.
      Fail(Where(key) + "." + it.key() + ": expected a text");
      return def;
    }
    out.emplace_back(it.key(), it->get<std::string>());
  }
  return out;
}

const Json* JsonReader::Object(std::string_view key, bool required) {
  const Json* v = Get(key);
  if (!v) {
    if (required) Missing(key);
    return nullptr;
  }
  if (!v->is_object()) {
    Fail(Where(key) + ": expected an object");
    return nullptr;
  }
  return v;
}

namespace {

// The fields of a date text; those it does not give are zero or empty.
struct DateFields {
  int year = 0, mon = 0, day = 0, hh = 0, mm = 0, ss = 0;
  // Both views point into the scanned text and are valid only as long as it is.
  std::string_view frac;
  std::string_view zone;
};

bool DigitsAt(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does not check its input: DigitsAt must have accepted the same range first.
int NumberAt(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool OneOfAt(std::string_view s, std::size_t at, std::string_view set) {
  return at < s.size() && set.find(s[at]) != std::string_view::npos;
}

// Reads "YYYY-MM-DD[(T| )hh:mm[:ss[(.|,)fraction of 1-9 digits]]][spaces][Z|z|(+|-)hh[[:]mm]]".
std::optional<DateFields> ScanDate(std::string_view s) {
  if (!DigitsAt(s, 0, 4) || !OneOfAt(s, 4, "-") || !DigitsAt(s, 5, 2) || !OneOfAt(s, 7, "-") || !DigitsAt(s, 8, 2)) {
    return std::nullopt;
  }
  DateFields f{.year = NumberAt(s, 0, 4), .mon = NumberAt(s, 5, 2), .day = NumberAt(s, 8, 2)};
  std::size_t p = 10;
  // The time is taken only when hours and minutes are both complete. For "2024-01-02T03" p stays
  // at 10, and the unread rest makes the final check refuse the text.
  if (OneOfAt(s, p, "T ") && DigitsAt(s, p + 1, 2) && OneOfAt(s, p + 3, ":") && DigitsAt(s, p + 4, 2)) {
    f.hh = NumberAt(s, p + 1, 2);
    f.mm = NumberAt(s, p + 4, 2);
    p += 6;
    if (OneOfAt(s, p, ":") && DigitsAt(s, p + 1, 2)) {
      f.ss = NumberAt(s, p + 1, 2);
      p += 3;
      if (OneOfAt(s, p, ".,") && DigitsAt(s, p + 1, 1)) {
        std::size_t n = 1;
        while (n < 9 && DigitsAt(s, p + 1 + n, 1)) ++n;
        // At most nine digits are taken; a tenth stays unread and gets the text refused.
        f.frac = s.substr(p + 1, n);
        p += 1 + n;
      }
    }
  }
  while (OneOfAt(s, p, " \t\n\v\f\r")) ++p;
  const std::size_t zone = p;
  if (OneOfAt(s, p, "Zz")) {
    p += 1;
  } else if (OneOfAt(s, p, "+-") && DigitsAt(s, p + 1, 2)) {
    p += 3;
    // Minutes are optional, so "+05", "+0530" and "+05:30" all pass, and the zone view keeps the
    // colon if there is one.
    if (DigitsAt(s, p, 2)) {
      p += 2;
    } else if (OneOfAt(s, p, ":") && DigitsAt(s, p + 1, 2)) {
      p += 3;
    }
  }
  // Parts that did not match left p where it was, so this one test refuses malformed tails and
  // trailing text.
  if (p != s.size()) return std::nullopt;
  f.zone = s.substr(zone, p - zone);
  return f;
}

}  // namespace

std::optional<int64_t> ParseIso8601(std::string_view text) {
  const std::optional<DateFields> m = ScanDate(text);
  if (!m) return std::nullopt;
  int year = m->year, mon = m->mon, day = m->day, hh = m->hh, mm = m->mm, ss = m->ss;
  // Second 60 is let through for leap seconds; the arithmetic below carries it into the next
  // minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  int64_t frac_ms = 0;
  if (!m->frac.empty()) {
    std::string f(m->frac);
    // Pads or cuts to exactly three digits: "5" becomes "500" and "123456" becomes "123".
    f.resize(3, '0');
    frac_ms = std::stoi(f.substr(0, 3));
  }
  // Days from civil (Howard Hinnant's algorithm).
  int y = year - (mon <= 2);
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era 4,
  // yoe 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
  unsigned doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = int64_t(era) * 146097 + int64_t(doe) - 719468;
  int64_t secs = days * 86400 + hh * 3600 + mm * 60 + ss;
  if (!m->zone.empty()) {
    std::string z(m->zone);
    if (z != "Z" && z != "z") {
      int sign = z[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : z.substr(1)) {
        if (c != ':') digits += c;
      }
      int oh = std::stoi(digits.substr(0, 2));
      int om = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
      // Local time is ahead of UTC for a positive offset, so it is subtracted: "+05:30" takes off
      // 19800 seconds.
      secs -= sign * (oh * 3600 + om * 60);
    }
  } else {
    // No offset: local time, as a date-time text without a zone is read.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    secs = static_cast<int64_t>(std::mktime(&tm));
  }
  // The fraction counts forward even before the epoch: half a second after second -1 is -1000 +
  // 500 = -500.
  return secs * 1000 + frac_ms;
}

std::string FormatIso8601(int64_t millis) {
  // Rounds down rather than toward zero, so that ms stays within 0 to 999. For -1 this gives
  // second -1 and ms 999, printed as 1969-12-31T23:59:59.999Z.
  std::time_t secs = static_cast<std::time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
  int ms = static_cast<int>(millis - int64_t(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

}  // namespace zelk::ui
