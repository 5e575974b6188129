// Rules on an address of the connection: IP-CIDR and IP-SUFFIX, on the destination (resolved
// on demand unless no-resolve) or, in their source forms, on the source.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "kernel/component/cidr/ip_prefix.h"
#include "kernel/rules/common/address.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

class IPCIDR final : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override;
  api::RuleType RuleType() const override { return is_source_ip_ ? api::RuleType::SrcIPCIDR : api::RuleType::IPCIDR; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;
  // Containment without metadata; an address of the other family is outside.
  bool Contains(const netio::IPAddr& ip) const;

 private:
  friend Result<api::RulePtr> NewIPCIDR(std::string_view, std::string_view,
                                        std::initializer_list<std::function<void(IPCIDR&)>>);
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);
  cidr::IpPrefix ipnet_;
  IPBytes network_;
  std::string adapter_;
  bool is_source_ip_ = false;
  bool no_resolve_ip_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool source);
IPCIDROption WithIPCIDRNoResolve(bool noResolve);

// Fails with "payloadRule error" for a text that is not a prefix; options apply in order.
Result<api::RulePtr> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                               std::initializer_list<IPCIDROption> options = {});

// The low bits of the address equal those of the payload: 0.0.0.1/8 matches every IPv4
// address whose last byte is 1.
class IPSuffix final : public Base {
 public:
  IPSuffix(IPBytes ip, int bits, std::string payload, std::string adapter, bool source, bool noResolve)
      : ip_bytes_(ip),
        bits_(bits),
        payload_(std::move(payload)),
        adapter_(std::move(adapter)),
        is_source_ip_(source),
        no_resolve_ip_(noResolve) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  api::RuleType RuleType() const override {
    return is_source_ip_ ? api::RuleType::SrcIPSuffix : api::RuleType::IPSuffix;
  }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  bool matchAddress(const netio::IPAddr& ip) const;
  IPBytes ip_bytes_;
  int bits_;
  std::string payload_;
  std::string adapter_;
  bool is_source_ip_;
  bool no_resolve_ip_;
};

Result<api::RulePtr> NewIPSuffix(std::string_view payload, std::string_view adapter, bool source, bool noResolve);

// "payloadRule error": the payload does not fit the rule.
Error ErrPayload();

}  // namespace zelk::rules::common
