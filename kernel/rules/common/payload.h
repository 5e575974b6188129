// Splitting one rule line ("DOMAIN-SUFFIX,a.test,Proxy", "IP-CIDR,10.0.0.0/8,DIRECT,no-resolve")
// into its keyword, payload, target and parameters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelk::rules::common {

// The payload and target are views into the line, which must outlive them, except a payload
// joined from several items, which the parts hold themselves: a rule list of thousands of lines
// is split without copying each line's text.
class RuleLineParts {
 public:
  std::string Keyword;  // upper case
  std::string_view Target;
  std::vector<std::string> Params;

  // The joined text, when there is one; an empty joined payload reads as the empty view it clears.
  std::string_view Payload() const { return joined_payload_.empty() ? payload_ : joined_payload_; }
  void SetPayload(std::string_view payload) {
    payload_ = payload;
    joined_payload_.clear();
  }
  void SetJoinedPayload(std::string payload) {
    payload_ = {};
    joined_payload_ = std::move(payload);
  }

 private:
  std::string_view payload_;
  std::string joined_payload_;
};

// Lines of the rule sections carry a target (needTarget); inner lines of logic rules and
// classical rule sets do not. Keywords whose payload may hold commas take everything between
// the keyword and the target as payload and have no parameters.
RuleLineParts ParseRulePayload(std::string_view line, bool needTarget);
// The parts would outlive a temporary line they point into.
RuleLineParts ParseRulePayload(std::string&& line, bool needTarget) = delete;

}  // namespace zelk::rules::common
