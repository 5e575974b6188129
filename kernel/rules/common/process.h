// Rules on the local program that owns the connection: its name or executable path (exact
// ignoring case, by expression, or by wildcard) and its user id. Each asks the tunnel to look
// the owner up; the tunnel does so at most once per connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/common/regexp/regexp.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

class Process final : public Base {
 public:
  Process(std::string pattern, std::string adapter, api::RuleType ruleType, std::optional<regexp::Regexp> regex,
          std::string lowerPattern)
      : pattern_(std::move(pattern)),
        adapter_(std::move(adapter)),
        rule_type_(ruleType),
        regexp_(std::move(regex)),
        lower_pattern_(std::move(lowerPattern)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return pattern_; }
  api::RuleType RuleType() const override { return rule_type_; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  bool matchValue(std::string_view value) const;
  std::string pattern_;
  std::string adapter_;
  api::RuleType rule_type_;
  std::optional<regexp::Regexp> regexp_;  // the regex kinds
  std::string lower_pattern_;             // the wildcard kinds
};

// ruleType is one of the six process kinds; a regex kind fails on a pattern that does not
// compile.
Result<api::RulePtr> NewProcess(std::string_view pattern, std::string_view adapter, api::RuleType ruleType);

class Uid final : public Base {
 public:
  Uid(utils::IntRanges<uint32_t> uids, std::string oUid, std::string adapter)
      : uids_(std::move(uids)), o_uid_(std::move(oUid)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return o_uid_; }
  api::RuleType RuleType() const override { return api::RuleType::Uid; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  utils::IntRanges<uint32_t> uids_;
  std::string o_uid_;
  std::string adapter_;
};

// A user id range list; errors as for ports.
Result<api::RulePtr> NewUid(std::string_view payload, std::string_view adapter);

}  // namespace zelk::rules::common
