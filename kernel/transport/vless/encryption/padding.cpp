/*
 * Parses padding settings and draws one connection's padding from them. ParsePadding sorts the
 * segments into a length list and a gap list, with ParseDecimal reading the numbers; CreatPadding
 * then rolls each segment through randBetween, which also picks the value.
 */
#include "kernel/transport/vless/encryption/padding.h"

#include <algorithm>
#include <charconv>

#include "kernel/common/utils/random.h"

namespace zelk::vless::encryption {

namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus, so it is removed first.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Without this check "+-5" would pass as -5 once the plus is gone.
  if (digits.empty() || (digits[0] == '-' && text[0] == '+')) ec = std::errc::invalid_argument;
  if (ec == std::errc::result_out_of_range) {
    return Failf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return Failf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  return v;
}

Result<void> ParsePadding(std::string_view text, PaddingList& lens, PaddingList& gaps) {
  if (text.empty()) return {};
  int64_t total = 0;
  auto segments = Split(text, '.');
  for (size_t i = 0; i < segments.size(); ++i) {
    auto parts = Split(segments[i], '-');
    // A minus sign is also the separator, so "100--5-40" has an empty second part and is refused.
    // Parts after the third are not read.
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty()) {
      return Failf("invalid padding lenth/gap parameter: {}", segments[i]);
    }
    PaddingSegment seg;
    for (int k = 0; k < 3; ++k) {
      auto v = ParseDecimal(parts[k]);
      if (!v) return Fail(v.error());
      (k == 0 ? seg.p : k == 1 ? seg.min : seg.max) = *v;
    }
    // Rolls end at 99, so p of 100 or more always hits; together with the bounds this makes the
    // first length at least 35.
    if (i == 0 && (seg.p < 100 || seg.min < 35 || seg.max < 35)) {
      return Fail(Error("first padding length must not be smaller than 35"));
    }
    if (i % 2 == 0) {
      lens.push_back(seg);
      // Bounds may come in either order, so the larger one is the worst case. Gaps do not count,
      // and the lists keep their new segments even if the limit fails.
      total += std::max(seg.min, seg.max);
    } else {
      gaps.push_back(seg);
    }
  }
  if (total > 65553) return Fail(Error("total padding length must not be larger than 65553"));
  return {};
}

PaddingDraw CreatPadding(const PaddingList& lens_in, const PaddingList& gaps_in) {
  static const PaddingList kDefaultLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const PaddingList kDefaultGaps = {{75, 0, 111}};
  // Lengths alone decide: a setting with lengths but no gaps draws no pauses instead of the
  // default ones.
  const bool dflt = lens_in.empty();
  const PaddingList& lens = dflt ? kDefaultLens : lens_in;
  const PaddingList& gaps = dflt ? kDefaultGaps : gaps_in;
  PaddingDraw d;
  for (const auto& s : lens) {
    // The roll is 0 to 99 and p itself still hits, so 50 passes on 51 of 100 rolls. A miss stores
    // 0 to keep later indexes in step with the gaps.
    int64_t n = s.p >= randBetween(0, 100) ? randBetween(s.min, s.max) : 0;
    d.lens.push_back(n);
    d.total += n;
  }
  for (const auto& s : gaps) {
    int64_t ms = s.p >= randBetween(0, 100) ? randBetween(s.min, s.max) : 0;
    d.gaps.push_back(std::chrono::milliseconds(ms));
  }
  return d;
}

int64_t randBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  // Unsigned, so a range wider than int64_t can hold does not overflow. For 5 and -60 the span is
  // 65 and results run from -60 to 4.
  uint64_t span = uint64_t(hi) - uint64_t(lo);
  return int64_t(uint64_t(lo) + utils::FastRandomBelow(span));
}

}  // namespace zelk::vless::encryption
