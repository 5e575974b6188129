/*
 * Turns setting text such as "a" or "a-b" into an inclusive range and draws random numbers from
 * it. ParseRange cuts the text at each dash and trims the pieces before ParseNumber reads them.
 * Rand uses one generator for the whole process, guarded by a mutex.
 */
#include "kernel/transport/xhttp/range.h"

#include <charconv>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zelk::xhttp {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Result<int64_t> ParseNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so the end check is what rejects "10x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", s);
  }
  return v;
}

}  // namespace

int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // The distribution covers offsets from Min, both ends included: 100 to 1000 draws 0 to 900.
  std::uniform_int_distribution<uint64_t> dist(0, uint64_t(Max) - uint64_t(Min));
  std::lock_guard lock(mu);
  return Min + int64_t(dist(gen));
}

Result<Range> ParseRange(std::string_view text, std::string_view defaultText) {
  std::string_view original = text;
  if (Trim(text).empty()) {
    text = defaultText;
    original = defaultText;
  }
  text = Trim(text);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dash = text.find('-', start);
    parts.push_back(Trim(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start)));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() == 1) {
    auto v = ParseNumber(parts[0]);
    if (!v) return Fail(v.error());
    return Range{*v, *v};
  }
  // "1-2-3" gives three pieces and fails here. "-5" gives an empty piece and "5", so it fails as a
  // number below.
  if (parts.size() != 2) return Failf("invalid range: {}", original);
  auto a = ParseNumber(parts[0]);
  if (!a) return Fail(a.error());
  auto b = ParseNumber(parts[1]);
  if (!b) return Fail(b.error());
  if (*a < 0 || *a > *b) return Failf("invalid range: {}", original);
  return Range{*a, *b};
}

}  // namespace zelk::xhttp
