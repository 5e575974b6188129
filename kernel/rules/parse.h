// From a split rule line to a rule object: one constructor per keyword.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules {

// keyword must already be upper case. Parameters "src" and "no-resolve" (exact case) apply to
// the address rules; a SUB-RULE gets subRules, nested lines get none.
Result<api::RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                               std::span<const std::string> params, common::SubRuleMapPtr subRules);

// The RULE-SET constructor: provider name, target, source flag, no-resolve flag, and the
// parser classical rule sets use for their lines. The rule-set package's RuleSet is built
// unless another constructor is installed (before configurations are parsed); an empty one
// restores it.
using RuleSetConstructor =
    std::function<Result<api::RulePtr>(std::string_view provider, std::string_view target, bool source, bool noResolve,
                                       const common::ParseRuleFunc& parse)>;
void SetRuleSetConstructor(RuleSetConstructor constructor);

}  // namespace zelk::rules
