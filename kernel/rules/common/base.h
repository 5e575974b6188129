// What every rule of the kernel shares: the empty provider list of single rules, the sub-rule
// lists that SUB-RULE hands connections to, and the shape of the line parser that rules made of
// rules (logic rules, classical rule sets) call for their inner lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"

namespace zelk::rules::common {

// Single rules use no rule provider.
class Base : public api::Rule {
 public:
  std::vector<std::string> ProviderNames() const override { return {}; }
};

// Sub-rule list name to its rules in order. Filled while a configuration is read (a SUB-RULE
// may name a list defined later) and read-only afterwards. A SUB-RULE keeps the pointer it is
// given: rules stored in the map itself must get a non-owning view of it (an aliasing pointer
// with no owner), or the map would own itself and never be freed.
using SubRuleMap = std::map<std::string, std::vector<api::RulePtr>>;
using SubRuleMapPtr = std::shared_ptr<const SubRuleMap>;

// keyword (upper case), payload, target, parameters, sub-rule lists -> rule.
using ParseRuleFunc =
    std::function<Result<api::RulePtr>(std::string_view keyword, std::string_view payload, std::string_view target,
                                       std::span<const std::string> params, SubRuleMapPtr subRules)>;

// ASCII upper case, as rule keywords and inbound type names are written.
inline std::string UpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zelk::rules::common
