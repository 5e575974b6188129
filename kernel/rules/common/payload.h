// Splitting one rule line ("DOMAIN-SUFFIX,a.test,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")
// into its keyword, payload, target and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::rules::common {

struct RuleLineParts {
  std::string Keyword;  // upper case
  std::string Payload;
  std::string Target;
  std::vector<std::string> Params;
};

// Lines of the rule sections carry a target (needTarget); inner lines of logic rules and
// classical rule sets do not. Keywords whose payload may hold commas take everything between
// the keyword and the target as payload and have no parameters.
RuleLineParts ParseRulePayload(std::string_view line, bool needTarget);

}  // namespace zelk::rules::common
