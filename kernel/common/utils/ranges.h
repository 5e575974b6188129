// Sets of unsigned integers as users write them: 80/443/8000-9000, 200,204, "*". One notation
// for ports, HTTP status codes, user ids and DSCP values, generic over the integer width.
#pragma once

#include <algorithm>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/common/errors/error.h"

namespace zelk::utils {

// One closed interval [start, end]; start <= end whenever this package made it.
template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }
  constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }

  std::string String() const {
    if (start_ == end_) return fmt::format("{}", start_);
    return fmt::format("{}-{}", start_, end_);
  }

  friend constexpr bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// The range from the smaller to the larger of the two values.
template <std::unsigned_integral T>
constexpr Range<T> NewRange(T a, T b) {
  return a <= b ? Range<T>(a, b) : Range<T>(b, a);
}

// A list of ranges in the order written (sorted after Merge). The empty list means "no
// restriction" to Check and prints as "*". Built once while a configuration is read, then
// shared read-only.
template <std::unsigned_integral T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  bool Check(T v) const {
    if (this->empty()) return true;
    return std::any_of(this->begin(), this->end(), [v](const utils::Range<T>& r) { return r.Contains(v); });
  }

  // Visits every value, ranges in list order and ascending within each; stops as soon as the
  // visitor returns false. A range ending at the largest value of T does not wrap to 0.
  template <class F>
  void Range(F&& visit) const {
    for (const auto& r : *this) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (const auto& r : *this) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }

  // Sorted by start with overlapping and adjacent ranges joined. Returns the merged list and
  // leaves this one as it was, so no caller is surprised by a rearranged list.
  IntRanges Merge() const {
    IntRanges sorted(*this);
    if (sorted.empty()) return sorted;
    std::sort(sorted.begin(), sorted.end(),
              [](const utils::Range<T>& a, const utils::Range<T>& b) { return a.Start() < b.Start(); });
    IntRanges merged;
    T start = sorted.front().Start();
    T end = sorted.front().End();
    for (size_t i = 1; i < sorted.size(); ++i) {
      const auto& next = sorted[i];
      if (end == std::numeric_limits<T>::max() || next.Start() <= static_cast<T>(end + 1)) {
        end = std::max(end, next.End());
      } else {
        merged.emplace_back(start, end);
        start = next.Start();
        end = next.End();
      }
    }
    merged.emplace_back(start, end);
    return merged;
  }
};

// The plain error that the too-many-ranges error wraps: "intRanges error".
Error ErrIntRanges();

inline constexpr size_t kMaxIntRanges = 28;

namespace ranges_detail {

inline constexpr std::string_view kSpace = " \t\n\v\f\r";

inline std::string_view Trim(std::string_view s, std::string_view chars) {
  const auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// A decimal number without sign, prefix or separators that fits 64 bits, reduced to T by
// keeping its low bits (for 16 bits, 65536 reads as 0).
template <std::unsigned_integral T>
bool parseUnsigned(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  out = static_cast<T>(v);
  return true;
}

// "invalid range: <text>"; out of line, so that the format is not checked in every unit.
Error InvalidRange(std::string_view text);

template <std::unsigned_integral T>
Result<Range<T>> newIntRange(std::string_view text) {
  const std::string_view s = Trim(text, kSpace);
  if (s.empty()) return Range<T>(0, 0);
  auto invalid = [&] { return Fail(InvalidRange(s)); };
  const auto dash = s.find('-');
  T first = 0;
  if (!parseUnsigned<T>(Trim(s.substr(0, dash), "[ ]"), first)) return invalid();
  if (dash == std::string_view::npos) return Range<T>(first, first);
  const std::string_view rest = s.substr(dash + 1);
  if (rest.find('-') != std::string_view::npos) return invalid();
  T second = 0;
  if (!parseUnsigned<T>(Trim(rest, "[ ]"), second)) return invalid();
  return NewRange<T>(first, second);
}

template <std::unsigned_integral T, class Texts>
Result<IntRanges<T>> newIntRangesFromList(const Texts& texts) {
  IntRanges<T> out;
  for (const auto& item : texts) {
    const std::string_view text(item);
    if (text.empty()) continue;
    auto r = newIntRange<T>(text);
    if (!r) return Fail(std::move(r.error()));
    out.push_back(*r);
  }
  return out;
}

Error TooManyRanges();

template <std::unsigned_integral T>
Result<IntRanges<T>> newIntRanges(std::string_view text) {
  const std::string_view s = Trim(text, kSpace);
  if (s.empty() || s == "*") return IntRanges<T>{};
  std::vector<std::string_view> pieces;
  size_t begin = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/' || s[i] == ',') {
      pieces.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  if (pieces.size() > kMaxIntRanges) return Fail(TooManyRanges());
  return newIntRangesFromList<T>(pieces);
}

}  // namespace ranges_detail

// Parses a whole list: "", "*" -> empty; pieces separated by "/" or ","; at most 28 pieces.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  return ranges_detail::newIntRanges<T>(text);
}

// One range per text; empty texts are skipped, and there is no limit on their number.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> texts) {
  return ranges_detail::newIntRangesFromList<T>(texts);
}
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string_view> texts) {
  return ranges_detail::newIntRangesFromList<T>(texts);
}

template <std::unsigned_integral T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  return ranges_detail::newIntRange<T>(text);
}

}  // namespace zelk::utils

template <std::unsigned_integral T>
struct fmt::formatter<zelk::utils::Range<T>> : fmt::formatter<std::string_view> {
  auto format(const zelk::utils::Range<T>& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};

// A list prints in its own notation ("80/443", "*"), not as a bracketed sequence.
template <std::unsigned_integral T>
struct fmt::is_range<zelk::utils::IntRanges<T>, char> : std::false_type {};

template <std::unsigned_integral T>
struct fmt::formatter<zelk::utils::IntRanges<T>> : fmt::formatter<std::string_view> {
  auto format(const zelk::utils::IntRanges<T>& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.String(), ctx);
  }
};
