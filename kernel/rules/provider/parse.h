// Rule-set content into a strategy: the text form (one entry per line), the YAML form (a
// `payload` or `rules` list, read one line at a time so that a large document is never
// decoded whole), the binary form (mrs.h), and an inline list from the configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/rules/provider/strategy.h"

namespace zelk::rules::provider {

// Resets the strategy and fills it from the content. Fails with "invalid format", "file must
// have a `payload` field" or a binary-form error; single bad entries are skipped.
Result<RuleStrategyPtr> RulesParse(std::string_view content, RuleStrategyPtr strategy, cp::RuleFormat format);

// Resets the strategy and inserts every non-empty item unchanged.
RuleStrategyPtr RulesParseInline(const std::vector<std::string>& payload, RuleStrategyPtr strategy);

}  // namespace zelk::rules::provider
