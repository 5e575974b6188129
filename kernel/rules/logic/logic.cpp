/*
 * Combines other rules with AND, OR and NOT, or uses one rule as the gate to a named list of
 * further rules. The factories go through newLogic, which cuts the payload into parenthesised
 * groups, splits the line inside each group and hands it to the caller's parse function. Match
 * then evaluates the parsed rules in order and stops as soon as the outcome is known.
 */
#include "kernel/rules/logic/logic.h"

#include <algorithm>

#include <fmt/format.h>

#include "kernel/rules/common/payload.h"

namespace zelk::rules::logic {
namespace {

// The top-level groups of the text, the one spanning all of it excluded.
Result<std::vector<Range>> format(std::string_view payload) {
  // Positions of the '(' still unclosed; a ')' closes the latest one, so inner groups are recorded
  // before the groups around them.
  std::vector<size_t> open;
  std::vector<Range> groups;
  for (size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      open.push_back(i);
    } else if (payload[i] == ')') {
      if (open.empty()) return Fail(Error("missing '('"));
      groups.push_back(Range{open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail(Error("format error is missing )"));
  // Sorted by start, an outer group precedes those inside it, which the nested test below needs.
  std::sort(groups.begin(), groups.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> selected;
  for (const auto& g : groups) {
    // In ((DOMAIN,a.test),(NETWORK,TCP)) the groups are 0-30, 1-15 and 17-29; the first spans the
    // text and is skipped, leaving the two inner ones.
    if (g.start == 0 && g.end == payload.size() - 1) continue;
    const bool nested =
        std::any_of(selected.begin(), selected.end(), [&](const Range& s) { return containRange(s, g); });
    if (!nested) selected.push_back(g);
  }
  return selected;
}

Result<api::RulePtr> payloadToRule(std::string_view line, const common::ParseRuleFunc& parse) {
  const common::RuleLineParts parts = common::ParseRulePayload(line, false);
  // An empty group, such as the inner one of (()), has no keyword and fails here.
  if (parts.Keyword.empty()) return Failf("[{}] format is error", line);
  if (parts.Keyword == "MATCH" || parts.Keyword == "SUB-RULE") {
    return Failf("unsupported rule type [{}] on logic rule", parts.Keyword);
  }
  // The target is empty because Logic::Match ignores the adapter of its inner rules and looks just
  // at whether they matched.
  return parse(parts.Keyword, parts.Payload(), "", parts.Params, nullptr);
}

}  // namespace

Result<std::vector<api::RulePtr>> parsePayload(std::string_view payload, const common::ParseRuleFunc& parse) {
  if (!payload.starts_with('(') || !payload.ends_with(')')) {
    return Fail(Error("payload format error"));
  }
  auto groups = format(payload);
  if (!groups) return Fail(std::move(groups.error()));
  std::vector<api::RulePtr> rules;
  rules.reserve(groups->size());
  for (const auto& g : *groups) {
    // Strips the two parentheses; the view points into payload, so parse must copy what its rule
    // keeps.
    auto rule = payloadToRule(payload.substr(g.start + 1, g.end - g.start - 1), parse);
    if (!rule) return Fail(std::move(rule.error()));
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<api::RulePtr> newLogic(std::string_view payload, std::string_view adapter, api::RuleType ruleType,
                              common::SubRuleMapPtr subRules, const common::ParseRuleFunc& parse) {
  auto logic = std::make_shared<Logic>();
  logic->payload_ = std::string(payload);
  logic->adapter_ = std::string(adapter);
  logic->rule_type_ = ruleType;
  logic->sub_rules_ = std::move(subRules);
  Result<std::vector<api::RulePtr>> rules;
  if (ruleType == api::RuleType::SubRules) {
    // The extra pair makes (NETWORK,TCP) into ((NETWORK,TCP)); without it the single group would
    // span the whole text and be skipped. The wrapped string is a temporary that lasts until
    // parsePayload returns.
    rules = parsePayload(fmt::format("({})", payload), parse);
  } else {
    rules = parsePayload(payload, parse);
  }
  if (!rules) return Fail(std::move(rules.error()));
  logic->rules_ = std::move(*rules);
  // Match and Payload() call front() on a NOT rule, so the list must not be empty; (NETWORK,TCP)
  // without an outer pair yields no rules and is refused.
  if (ruleType == api::RuleType::NOT && logic->rules_.size() != 1) {
    return Fail(Error("not rule must contain one rule"));
  }
  if (ruleType == api::RuleType::SubRules && logic->rules_.size() != 1) {
    return Fail(Error("Sub-Rule rule must contain one rule"));
  }
  return logic;
}

Result<api::RulePtr> NewAND(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse) {
  return newLogic(payload, adapter, api::RuleType::AND, nullptr, parse);
}

Result<api::RulePtr> NewOR(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse) {
  return newLogic(payload, adapter, api::RuleType::OR, nullptr, parse);
}

Result<api::RulePtr> NewNOT(std::string_view payload, std::string_view adapter, const common::ParseRuleFunc& parse) {
  return newLogic(payload, adapter, api::RuleType::NOT, nullptr, parse);
}

// Here adapter is the name of a list in subRules, not a target; it is not looked up until a match.
Result<api::RulePtr> NewSubRule(std::string_view payload, std::string_view adapter, common::SubRuleMapPtr subRules,
                                const common::ParseRuleFunc& parse) {
  return newLogic(payload, adapter, api::RuleType::SubRules, std::move(subRules), parse);
}

netio::Task<api::MatchResult> matchSubRules(api::Metadata& metadata, const std::string& name,
                                            const common::SubRuleMap* subRules, const api::RuleMatchHelper& helper) {
  if (subRules == nullptr) co_return api::MatchResult{};
  const auto it = subRules->find(name);
  if (it == subRules->end()) co_return api::MatchResult{};
  for (const auto& rule : it->second) {
    // The first match whose adapter is not passed over decides, and its own adapter is returned
    // rather than the name of the list.
    api::MatchResult m = co_await rule->Match(metadata, helper);
    if (!m.Matched) continue;
    if (m.Adapter == "PASS-RULE") continue;
    if (helper.CheckPassRule && helper.CheckPassRule(m.Adapter)) continue;
    co_return m;
  }
  co_return api::MatchResult{};
}

netio::Task<api::MatchResult> Logic::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  switch (rule_type_) {
    case api::RuleType::AND:
      // Stops at the first miss, so later rules, which may trigger lookups, are not awaited.
      for (const auto& rule : rules_) {
        if (!(co_await rule->Match(metadata, helper)).Matched) co_return api::MatchResult{};
      }
      co_return api::MatchResult{true, adapter_};
    case api::RuleType::OR:
      for (const auto& rule : rules_) {
        if ((co_await rule->Match(metadata, helper)).Matched) {
          co_return api::MatchResult{true, adapter_};
        }
      }
      co_return api::MatchResult{};
    case api::RuleType::NOT:
      if (!(co_await rules_.front()->Match(metadata, helper)).Matched) {
        co_return api::MatchResult{true, adapter_};
      }
      co_return api::MatchResult{};
    default:  // SubRules
      if (!(co_await rules_.front()->Match(metadata, helper)).Matched) {
        co_return api::MatchResult{};
      }
      // The gate matched, but the list has the last word: with no match there, this rule does not
      // match either.
      co_return co_await matchSubRules(metadata, adapter_, sub_rules_.get(), helper);
  }
}

std::string Logic::Payload() const {
  if (rule_type_ == api::RuleType::SubRules) return payload_;
  // Runs once even when several threads ask at the same time, so rules_ must stay unchanged after
  // construction. Rules A and B under AND give (A && B), with A and B written as (type,payload).
  std::call_once(payload_once_, [this] {
    auto item = [](const api::RulePtr& r) { return fmt::format("({},{})", api::String(r->RuleType()), r->Payload()); };
    if (rule_type_ == api::RuleType::NOT) {
      display_ = fmt::format("(!{})", item(rules_.front()));
      return;
    }
    const std::string_view sep = rule_type_ == api::RuleType::AND ? " && " : " || ";
    std::string out = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) out += sep;
      out += item(rules_[i]);
    }
    out += ')';
    display_ = std::move(out);
  });
  return display_;
}

// Gathers the names from the inner rules in order and keeps duplicates; a nested logic rule
// answers with the names of its own rules.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> names;
  for (const auto& rule : rules_) {
    auto inner = rule->ProviderNames();
    names.insert(names.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
  }
  return names;
}

}  // namespace zelk::rules::logic
