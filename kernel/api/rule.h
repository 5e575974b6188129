// Rules and the matchers of the sniffing and DNS filters. A rule decides whether a connection
// matches and names the proxy to use; matching may need the destination address or the
// owning process, which the tunnel's RuleMatchHelper finds at most once per connection and
// only when a rule asks. Matching is awaitable because resolving a host name is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/api/enums.h"
#include "kernel/api/metadata.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::api {

// Built by the tunnel for one connection and never shared.
struct RuleMatchHelper {
  // Resolves Host into DstIP the first time (when Host is set and DstIP absent); later calls,
  // and calls after a hosts entry gave the address, do nothing. A failure leaves DstIP absent.
  std::function<netio::Task<void>()> ResolveIP;
  // Fills Process, ProcessPath and Uid once. Empty when process lookup is off or was done
  // before matching.
  std::function<netio::Task<void>()> FindProcess;
  // True when the named proxy, followed through the members groups would choose, ends at a
  // PassRule adapter; false for an unknown name.
  std::function<bool(const std::string& proxyName)> CheckPassRule;
};

struct MatchResult {
  bool Matched = false;
  // The proxy to use: Adapter for plain rules, another name for rules made of rules.
  std::string Adapter;
};

// One rule of the rule list. Match runs from many connection tasks at once and changes no
// shared state except through atomic counters. The metadata must outlive the awaited match.
class Rule {
 public:
  virtual ~Rule() = default;
  // The proxy or group matching connections go to.
  virtual std::string Adapter() const = 0;
  // May call the helper's actions and so fill fields of the metadata.
  virtual netio::Task<MatchResult> Match(Metadata& metadata, const RuleMatchHelper& helper) = 0;
  // The argument as configured (domain, CIDR, port range, rule-set name...).
  virtual std::string Payload() const = 0;
  // The rule providers it uses (empty for most kinds).
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual api::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// The geo-IP and geo-site rules.
class RuleGroup : public Rule {
 public:
  // Records loaded from the geo database; 0 for "lan" and when loading failed.
  virtual int GetRecodeSize() const = 0;
};

// A rule with statistics and a switch, for the rule list shown to the user. While disabled,
// Match answers not matched without counting; otherwise it counts a hit or a miss.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(const std::string& host) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netio::IPAddr& ip) const = 0;
};

}  // namespace zelk::api
