/*
 * Builds rule providers, sub-rule lists and rules from a RawConfig and stops at the first error.
 * parseRuleProviders has to run first: it installs the hooks that rule parsing relies on, and its
 * table is what rule set names are checked against. parseSubRules then uses parseRules for each
 * named list and verifySubRuleCircularReferences on the finished table. That table is what
 * parseRules takes when it reads rules that call into the lists.
 */
#include "kernel/config/rules.h"

#include <algorithm>
#include <utility>

#include <fmt/ranges.h>

#include "kernel/rules/common/payload.h"
#include "kernel/rules/parse.h"
#include "kernel/rules/provider/parser.h"
#include "kernel/rules/provider/rule_set.h"
#include "kernel/rules/wrapper/wrapper.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::config {

Result<RuleProviderTable> parseRuleProviders(const RawConfig& raw) {
  // Rule sets find each other and announce new content through the kernel's tunnel, and the
  // rule parser builds RULE-SET rules with this package's constructor.
  rules::provider::SetTunnel(tunnel::Default());
  // Both hooks are set before the early return below, so they are in place even when the document
  // has no providers.
  rules::SetRuleSetConstructor(rules::provider::NewRuleSetRule);
  RuleProviderTable out;
  if (!raw.RuleProvider) return out;
  for (const auto& [name, mapping] : *raw.RuleProvider) {
    auto provider = rules::provider::ParseRuleProvider(name, mapping, rules::ParseRule, {});
    if (!provider) return Fail(std::move(provider.error()));
    out.emplace(name, std::move(*provider));
  }
  return out;
}

Result<SubRuleTablePtr> parseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                      const RuleProviderTable& ruleProviders) {
  auto table = std::make_shared<SubRuleTable>();
  if (!raw.SubRules) return SubRuleTablePtr(std::move(table));
  // Enters every name with an empty list before any line is parsed. Without this, a list calling
  // one that is read later would fail in parseRules with "not found".
  for (const auto& [name, lines] : *raw.SubRules) (*table)[name];
  // A SUB-RULE keeps the table it calls into. Those inside the table get a view that does not
  // own it, or the table would own itself and never be freed; they only match while a rule
  // outside it (a top-level SUB-RULE) or the configuration keeps the table.
  const SubRuleTablePtr inner(SubRuleTablePtr(), table.get());
  for (const auto& [name, lines] : *raw.SubRules) {
    if (name.empty()) return Failf("sub-rule name is empty");
    auto rules = parseRules(lines, proxies, ruleProviders, inner, fmt::format("sub-rules[{}]", name));
    if (!rules) return Fail(std::move(rules.error()));
    (*table)[name] = std::move(*rules);
  }
  // Runs only once all lists are filled, since the walk reads the rules of every list it reaches.
  for (const auto& [name, rules] : *table) {
    if (auto r = verifySubRuleCircularReferences(name, *table, {}); !r) return Fail(std::move(r.error()));
  }
  return SubRuleTablePtr(std::move(table));
}

// Walks the calls depth first, with path holding the names from the start to here. If a calls b
// and b calls a, the second step finds a in [a, b] and reports a->b->a. The path is passed by
// value, so two branches may reach the same list without counting as a circle.
Result<void> verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& subRules,
                                             std::vector<std::string> path) {
  path.push_back(name);
  const auto it = subRules.find(name);
  if (it == subRules.end()) return {};
  const RuleList& rules = it->second;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != api::RuleType::SubRules) continue;
    const std::string target = rules[i]->Adapter();
    // Still needed after parseRules, whose target check also accepts a SUB-RULE that names a
    // proxy.
    if (!subRules.contains(target)) {
      return Failf("sub-rule[{}:{}] error: [{}] not found", i, name, target);
    }
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      path.push_back(target);
      return Failf("sub-rule error: circular references [{}]", fmt::join(path, "->"));
    }
    if (auto r = verifySubRuleCircularReferences(target, subRules, path); !r) return r;
  }
  return {};
}

Result<RuleList> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& ruleProviders, const SubRuleTablePtr& subRules,
                            std::string_view label) {
  RuleList out;
  out.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto parts = rules::common::ParseRulePayload(line, true);
    if (parts.Target.empty()) return Failf("{}[{}] [{}] error: format invalid", label, i, line);
    const std::string target(parts.Target);
    // Proxies are looked up first; only a target that is not a proxy may name a sub-rule list, and
    // only for the SUB-RULE keyword.
    if (!proxies.contains(target)) {
      const bool subRule = parts.Keyword == "SUB-RULE";
      if (subRule && subRules && subRules->contains(target)) {
        // a sub-rule list, checked for circles once all are read
      } else if (subRule) {
        return Failf("{}[{}] [{}] error: sub-rule [{}] not found", label, i, line, parts.Target);
      } else {
        return Failf("{}[{}] [{}] error: proxy [{}] not found", label, i, line, parts.Target);
      }
    }
    auto rule = rules::ParseRule(parts.Keyword, parts.Payload(), parts.Target, parts.Params, subRules);
    if (!rule) return Failf("{}[{}] [{}] error: {}", label, i, line, rule.error());
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (!ruleProviders.contains(provider)) {
        return Failf("{}[{}] [{}] error: rule set [{}] not found", label, i, line, provider);
      }
    }
    // The label is more than a message prefix: exactly "rules" selects wrapping. Lists from
    // parseSubRules are labelled sub-rules[name] and so stay unwrapped.
    if (label == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(std::move(*rule)));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

}  // namespace zelk::config
