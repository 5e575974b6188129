/*
 * Turns rule lines into parsed rules and tries them one by one against a connection. A line that
 * is refused or fails to parse is logged and dropped, so one bad entry does not cost the rest of
 * the set.
 */
#include "kernel/rules/provider/classical_strategy.h"

#include "kernel/common/log/log.h"
#include "kernel/rules/common/payload.h"

namespace zelk::rules::provider {

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(std::string_view entry) {
  const common::RuleLineParts parts = common::ParseRulePayload(entry, false);
  Result<api::RulePtr> rule;
  if (parts.Keyword == "MATCH" || parts.Keyword == "RULE-SET" || parts.Keyword == "SUB-RULE") {
    rule = Failf("unsupported rule type on classical rule-set: {}", parts.Keyword);
  } else if (!parse_) {
    rule = Fail(Error("no rule parser for classical rule-set"));
  } else {
    rule = parse_(parts.Keyword, parts.Payload(), "", parts.Params, nullptr);
  }
  if (!rule) {
    log::Warnln("parse classical rule [{}] error: {}", entry, rule.error().Message());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

netio::Task<bool> ClassicalStrategy::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const {
  for (const api::RulePtr& rule : rules_) {
    // Rules run strictly one after another on the same metadata, so an address resolved for one
    // rule is there for the next.
    auto r = co_await rule->Match(metadata, helper);
    if (r.Matched) co_return true;
  }
  co_return false;
}

}  // namespace zelk::rules::provider
