/*
 * Turns stored rule text into typed values, keeps the selected ids per list key, and builds a rule
 * from the dialog's input. Selection changes all pass through Set, which compares, stores and then
 * notifies, so callers work on a copy and hand it over. The form keeps plain field values; its
 * checks run again inside submit, so a rule leaves it only when both content and target are
 * filled.
 */
#include "app/rules/rule_values.h"

#include "app/common/utils/snowflake.h"
#include "app/common/utils/text.h"
#include "app/l10n/l10n.h"

namespace zelk::app {
using ui::Upper;

StoredRuleAction parseStoredRuleAction(const std::string& text) {
  std::string t = ui::Trim(text);
  if (t.empty()) return {};
  // The order matters: value name, keyword text, bare target, then full line. The first two
  // compare the exact spelling, so "domain_suffix" falls through to the DOMAIN default, while
  // targets are matched in upper case and "direct" gives DOMAIN with target DIRECT.
  if (auto a = FromName<RuleAction>(t)) return {*a, std::nullopt, std::nullopt};
  for (RuleAction a : Values<RuleAction>()) {
    if (Keyword(a) == t) return {a, std::nullopt, std::nullopt};
  }
  std::string upper = Upper(t);
  if (upper == "DIRECT" || upper == "REJECT" || upper == "MATCH") return {RuleAction::DOMAIN, std::nullopt, upper};
  if (t.find(',') != std::string::npos) {
    Rule rule = Rule::parse(t, 0);
    // A sub-rule line has its last part in subRule, so "SUB-RULE,(NETWORK,tcp),inner" yields the
    // target "inner".
    return {rule.ruleAction, rule.content, rule.ruleTarget ? rule.ruleTarget : rule.subRule};
  }
  return {};
}

std::optional<RuleScene> parseStoredRuleScene(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = ui::Trim(*text);
  if (t.empty()) return std::nullopt;
  return FromName<RuleScene>(t);
}

std::set<int64_t> RuleSelection::watchSelectedRuleIds(const std::string& key, Listener onChange) {
  // The listener is not called with the present selection; the caller gets that as the return
  // value. One key may hold several listeners.
  listeners_.emplace(key, std::move(onChange));
  return readSelectedRuleIds(key);
}

std::set<int64_t> RuleSelection::readSelectedRuleIds(const std::string& key) const {
  auto it = selections_.find(key);
  return it == selections_.end() ? std::set<int64_t>{} : it->second;
}

void RuleSelection::Set(const std::string& key, std::set<int64_t> ids) {
  auto& current = selections_[key];
  // An equal set ends here, so clearing an already empty selection notifies nobody.
  if (current == ids) return;
  current = std::move(ids);
  auto [from, to] = listeners_.equal_range(key);
  for (auto it = from; it != to; ++it) it->second(current);
}

void RuleSelection::clearRuleSelection(const std::string& key) { Set(key, {}); }

void RuleSelection::toggleRuleSelection(const std::string& key, int64_t id) {
  auto ids = readSelectedRuleIds(key);
  if (!ids.erase(id)) ids.insert(id);
  Set(key, std::move(ids));
}

void RuleSelection::selectAllRules(const std::string& key, const std::vector<int64_t>& ids) {
  auto current = readSelectedRuleIds(key);
  // An empty ids list counts as all selected and therefore clears the selection. Otherwise the new
  // set replaces the old one, dropping selected ids that are not in the list.
  bool all = std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return current.contains(id); });
  Set(key, all ? std::set<int64_t>{} : std::set<int64_t>(ids.begin(), ids.end()));
}

RuleTargetClass ruleTargetClass(const Rule& rule) {
  // Decided before the target is read, so a sub-rule is invalid whatever its target says.
  if (rule.ruleAction == RuleAction::SUB_RULE) return RuleTargetClass::invalid;
  std::string t = Upper(rule.ruleTarget.value_or(""));
  if (t == "DIRECT") return RuleTargetClass::direct;
  if (t == "REJECT") return RuleTargetClass::reject;
  if (t == "MATCH") return RuleTargetClass::match;
  return RuleTargetClass::invalid;
}

std::string invalidRuleMessage(const Rule& rule) {
  if (ruleTargetClass(rule) != RuleTargetClass::invalid) return {};
  const auto& l = AppLocalizations::of();
  if (rule.ruleAction == RuleAction::SUB_RULE) return l.invalidSubRule(rule.subRule.value_or(""));
  return l.invalidPolicy(rule.ruleTarget.value_or(""));
}

RuleForm::RuleForm(std::optional<Rule> rule) {
  for (const char* t : {"DIRECT", "REJECT", "MATCH"}) entries_.push_back({t, t});
  // Shares its value with the third entry, so picking either stores "MATCH", and targetText, which
  // stops at the first hit, shows the plain label.
  entries_.push_back({"MATCH", AppLocalizations::of().matchTarget()});
  if (!rule) {
    keyword_ = AddedRuleActions().front();
    target_ = entries_.front().value;
    return;
  }
  id_ = rule->id;
  keyword_ = rule->ruleAction;
  content_ = rule->content.value_or("");
  target_ = rule->ruleTarget.value_or("");
  src_ = rule->src;
  no_resolve_ = rule->noResolve;
}

bool RuleForm::setContent(std::string text) {
  // The size is in bytes, so text outside ASCII reaches the limit with fewer characters.
  if (text.size() > kMaxContent) return false;
  content_ = std::move(text);
  return true;
}

std::string RuleForm::targetText() const {
  for (const auto& e : entries_) {
    if (e.value == target_) return e.label;
  }
  return target_;
}

std::string RuleForm::title() const {
  const auto& l = AppLocalizations::of();
  return id_ ? l.editRule() : l.addRule();
}

std::vector<std::string> RuleForm::validate() const {
  const auto& l = AppLocalizations::of();
  std::vector<std::string> failed;
  if (content_.empty()) failed.push_back(l.emptyTip(l.content()));
  if (targetText().empty()) failed.push_back(l.emptyTip(l.ruleTarget()));
  return failed;
}

std::optional<Rule> RuleForm::submit() const {
  if (!validate().empty()) return std::nullopt;
  Rule r;
  // An edited rule keeps its id, while a new one draws a fresh id on each submit.
  r.id = id_ ? *id_ : ui::FreshId();
  r.ruleAction = keyword_;
  r.content = content_;
  r.ruleTarget = target_;
  r.noResolve = no_resolve_;
  r.src = src_;
  return r;
}

}  // namespace zelk::app
