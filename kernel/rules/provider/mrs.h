// The binary rule-set form: one Zstandard stream holding the magic "MRS\x01", the behaviour
// byte, the entry count and the length of extra data (both signed 64-bit big-endian), the
// extra data (skipped) and then the strategy's own matching structure as its body.
#pragma once

#include <string>
#include <string_view>

#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

inline constexpr std::string_view kMrsMagic{"MRS\x01", 4};

// Fills the strategy from a binary rule set. "invalid format" for a strategy without a binary
// form, "invalid MrsMagic bytes", "invalid behavior", "length is invalid", decoder and
// short-read errors, and the body reader's errors.
Result<RuleStrategyPtr> RulesMrsParse(std::string_view content, RuleStrategyPtr strategy);

// A complete binary rule set of the strategy's set, with no extra data.
Result<std::string> EncodeMrs(const RuleStrategy& strategy);

}  // namespace zelk::rules::provider
