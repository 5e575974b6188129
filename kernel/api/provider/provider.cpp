/*
 * Converts provider, vehicle, behavior and format values to display texts, and parses the
 * configuration words for behaviors and formats. Each String overload picks its table by argument
 * type and shares one bounds-checked lookup. The two directions use different words, so a display
 * text cannot be parsed back: "Domain" is printed, "domain" is accepted.
 */
#include "kernel/api/provider/provider.h"

#include <array>

namespace zelk::api::provider {
namespace {

// Uses the numeric value as the index; negative values and those from N upward give "Unknown".
template <class E, size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, E v) {
  auto i = static_cast<long long>(std::to_underlying(v));
  if (i < 0 || i >= static_cast<long long>(N)) return "Unknown";
  return texts[static_cast<size_t>(i)];
}

// Position is meaning in these tables: each text must sit at its enumerator's numeric value.
constexpr std::array<std::string_view, 2> kProviderTexts = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicleTexts = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> kBehaviorTexts = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormatTexts = {"YamlRule", "TextRule", "MrsRule"};

}  // namespace

std::string_view String(ProviderType t) { return Lookup(kProviderTexts, t); }
std::string_view String(VehicleType t) { return Lookup(kVehicleTexts, t); }
std::string_view String(RuleBehavior b) { return Lookup(kBehaviorTexts, b); }
std::string_view String(RuleFormat f) { return Lookup(kFormatTexts, f); }

uint8_t Byte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain:
    case RuleBehavior::IPCIDR:
    case RuleBehavior::Classical:
      return static_cast<uint8_t>(b);
  }
  // Reached by values outside the three enumerators, such as a cast integer.
  return 255;
}

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Fail(Error(fmt::format("unsupported behavior type: {}", text), ErrorKind::kInvalidArgument));
}

// An absent format, given as empty text, means YAML. Matching is exact, so "YAML" fails.
Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text == "" || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "mrs") return RuleFormat::MrsRule;
  return Fail(Error(fmt::format("unsupported format type: {}", text), ErrorKind::kInvalidArgument));
}

}  // namespace zelk::api::provider
