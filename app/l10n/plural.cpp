#include "app/l10n/plural.h"

#include <cstdint>

namespace zelk::app {
namespace {

// The CLDR operands that the shipped rules use: i (the integer digits, of which only the
// last eighteen are kept: the rules look at i % 10 and i % 100, and at whether i is 1) and
// v (the number of visible fraction digits).
struct Operands {
  uint64_t i = 0;
  bool iIsOne = false;
  size_t v = 0;
};

std::optional<Operands> ParseOperands(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  size_t dot = text.find('.');
  std::string_view integer = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (integer.empty() || (dot != std::string_view::npos && fraction.empty())) return std::nullopt;
  Operands op;
  size_t significant = 0;
  for (char c : integer) {
    if (c < '0' || c > '9') return std::nullopt;
    if (significant > 0 || c != '0') ++significant;
    op.i = (op.i % 100'000'000'000'000'000ULL) * 10 + static_cast<uint64_t>(c - '0');
  }
  for (char c : fraction)
    if (c < '0' || c > '9') return std::nullopt;
  op.iIsOne = significant == 1 && op.i == 1;
  op.v = fraction.size();
  return op;
}

PluralCategory English(const Operands& op) {
  return op.iIsOne && op.v == 0 ? PluralCategory::one : PluralCategory::other;
}

PluralCategory Russian(const Operands& op) {
  if (op.v != 0) return PluralCategory::other;
  const uint64_t mod10 = op.i % 10, mod100 = op.i % 100;
  if (mod10 == 1 && mod100 != 11) return PluralCategory::one;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return PluralCategory::few;
  return PluralCategory::many;
}

}  // namespace

PluralCategory pluralCategory(std::string_view language, std::string_view number) {
  language = language.substr(0, language.find_first_of("_-"));
  auto op = ParseOperands(number);
  if (!op) return PluralCategory::other;
  if (language == "en") return English(*op);
  if (language == "ru") return Russian(*op);
  return PluralCategory::other;  // ja, ko, vi, zh: one form for every number
}

std::optional<PluralCategory> pluralCategoryFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, PluralCategory> kNames[] = {
      {"zero", PluralCategory::zero}, {"one", PluralCategory::one},   {"two", PluralCategory::two},
      {"few", PluralCategory::few},   {"many", PluralCategory::many}, {"other", PluralCategory::other}};
  for (const auto& [n, c] : kNames)
    if (n == name) return c;
  return std::nullopt;
}

}  // namespace zelk::app
