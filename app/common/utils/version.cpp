/*
 * Turns a version text into four numbers and compares them from the left, the first difference
 * deciding. A text without a leading number makes the whole comparison yield none. The force flag
 * is read separately, from whichever JSON type the value has.
 */
#include "app/common/utils/version.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "app/common/utils/text.h"

namespace zelk::ui {
namespace {

struct Parsed {
  // Parts the text leaves out stay 0, so "1.2" equals "1.2.0+0".
  std::array<int64_t, 4> parts{};  // major, minor, patch, build
};

// Digits at the front of s as a number (0 when too large), advancing s past them.
std::optional<int64_t> TakeNumber(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  if (n == 0) return std::nullopt;
  int64_t v = 0;
  // On overflow from_chars leaves v untouched, which is where the 0 comes from; the digits are
  // skipped all the same.
  std::from_chars(s.data(), s.data() + n, v);
  s.remove_prefix(n);
  return v;
}

// The whole trimmed text as a signed integer, else 0.
int64_t BuildNumber(std::string_view text) {
  const std::string trimmed = Trim(text);
  std::string_view s = trimmed;
  // from_chars takes a minus sign but refuses a plus.
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v);
  return error == std::errc() && end == s.data() + s.size() && !s.empty() ? v : 0;
}

std::optional<Parsed> Parse(std::string_view text) {
  std::string trimmed = Trim(text);
  std::string_view s = trimmed;
  while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Parsed p;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    p.parts[3] = BuildNumber(s.substr(plus + 1));
    s = s.substr(0, plus);
  }
  for (size_t i = 0; i < 3; ++i) {
    auto v = TakeNumber(s);
    if (!v) {
      // Only a missing major number rejects the text: "1.beta" reads as 1.0.0.
      if (i == 0) return std::nullopt;
      break;
    }
    p.parts[i] = *v;
    // Whatever follows the digits ends the reading, so "1.2.3-rc1" is 1.2.3.
    if (s.empty() || s.front() != '.') break;
    s.remove_prefix(1);
  }
  return p;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  auto x = Parse(a), y = Parse(b);
  if (!x || !y) return std::nullopt;
  for (size_t i = 0; i < 4; ++i) {
    if (x->parts[i] != y->parts[i]) return x->parts[i] < y->parts[i] ? -1 : 1;
  }
  return 0;
}

bool parseForceUpdateFlag(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<int64_t>() == 1;
  if (value.is_number()) return std::trunc(value.get<double>()) == 1.0;
  if (!value.is_string()) return false;
  std::string text = Lower(Trim(value.get<std::string>()));
  return text == "1" || text == "true";
}

}  // namespace zelk::ui
