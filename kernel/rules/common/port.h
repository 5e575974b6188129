// Rules on numbers of the connection written as range lists ("80/443/8000-8080"): its source,
// destination or inbound port, and its DSCP value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/common/utils/ranges.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, api::RuleType ruleType, utils::IntRanges<uint16_t> portRanges)
      : adapter_(std::move(adapter)),
        port_(std::move(port)),
        rule_type_(ruleType),
        port_ranges_(std::move(portRanges)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return port_; }
  api::RuleType RuleType() const override { return rule_type_; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  std::string adapter_;
  std::string port_;
  api::RuleType rule_type_;
  utils::IntRanges<uint16_t> port_ranges_;
};

// ruleType is SrcPort, DstPort or InPort. An empty list ("", "*") is refused.
Result<api::RulePtr> NewPort(std::string_view port, std::string_view adapter, api::RuleType ruleType);

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  api::RuleType RuleType() const override { return api::RuleType::DSCP; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
  std::string adapter_;
};

// Values 0 to 63; "*" matches every connection.
Result<api::RulePtr> NewDSCP(std::string_view payload, std::string_view adapter);

// A range list for a rule payload: the parser's error as "payloadRule error, <error>", an
// empty list as "payloadRule error".
template <std::unsigned_integral T>
Result<utils::IntRanges<T>> ParsePayloadRanges(std::string_view payload);

}  // namespace zelk::rules::common
