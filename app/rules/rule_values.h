// The user's rules around their screens: the stored keyword and scene columns decoded (rows
// of older versions included), the selection of rules in a list, how a rule's target is
// classed in a list item, and the add-or-edit form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/patch_config.h"

namespace zelk::app {

struct StoredRuleAction {
  RuleAction action = RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> target;
  bool operator==(const StoredRuleAction&) const = default;
};
// The keyword column: a value name, a keyword text, a target stored by older versions, or a
// whole rule line; anything else is DOMAIN.
StoredRuleAction parseStoredRuleAction(const std::string& text);
// The scene whose name is exactly the trimmed text; none otherwise.
std::optional<RuleScene> parseStoredRuleScene(const std::optional<std::string>& text);

// The selected rule ids of each rule list, by the list's key.
class RuleSelection {
 public:
  using Listener = std::function<void(const std::set<int64_t>&)>;
  // The selection now, and a listener called on every change of it.
  std::set<int64_t> watchSelectedRuleIds(const std::string& key, Listener onChange);
  std::set<int64_t> readSelectedRuleIds(const std::string& key) const;
  void clearRuleSelection(const std::string& key);
  void toggleRuleSelection(const std::string& key, int64_t id);
  // All of them, or none when all of them were selected already.
  void selectAllRules(const std::string& key, const std::vector<int64_t>& ids);

 private:
  void Set(const std::string& key, std::set<int64_t> ids);
  std::map<std::string, std::set<int64_t>> selections_;
  std::multimap<std::string, Listener> listeners_;
};

// How a list item shows a rule's target: DIRECT, REJECT and MATCH are the targets the
// rule lists offer; any other target, and every SUB-RULE rule, is invalid.
enum class RuleTargetClass { direct, reject, match, invalid };
RuleTargetClass ruleTargetClass(const Rule& rule);
// The message of an invalid rule's information button; empty for a valid one.
std::string invalidRuleMessage(const Rule& rule);

// The add-or-edit dialog's form.
class RuleForm {
 public:
  static constexpr size_t kMaxContent = 1024;
  struct TargetEntry {
    std::string value;
    std::string label;
  };
  // For a new rule (none) or an existing one.
  explicit RuleForm(std::optional<Rule> rule);

  const std::vector<TargetEntry>& targetEntries() const { return entries_; }
  RuleAction keyword() const { return keyword_; }
  void setKeyword(RuleAction a) { keyword_ = a; }
  const std::string& content() const { return content_; }
  // Refuses text longer than the limit (the field keeps what it had).
  bool setContent(std::string text);
  const std::string& target() const { return target_; }
  void selectTarget(std::string value) { target_ = std::move(value); }
  // The drop-down's text: the first entry's label for the value, else the value.
  std::string targetText() const;
  bool src() const { return src_; }
  bool noResolve() const { return no_resolve_; }
  void toggleSrc() { src_ = !src_; }
  void toggleNoResolve() { no_resolve_ = !no_resolve_; }
  // Whether the two flag cards show.
  bool showsFlags() const { return HasParams(keyword_); }
  std::string title() const;
  // The failed checks' messages (content, then target); none when the form is valid.
  std::vector<std::string> validate() const;
  // The rule the dialog closes with; none while a check fails.
  std::optional<Rule> submit() const;

 private:
  std::optional<int64_t> id_;
  std::vector<TargetEntry> entries_;
  RuleAction keyword_ = RuleAction::DOMAIN;
  std::string content_;
  std::string target_;
  bool src_ = false;
  bool no_resolve_ = false;
};

}  // namespace zelk::app
