/*
 * Builds a rule object from the parts of a split rule line by testing the keyword against one
 * literal after another and calling the constructor that fits. The parameter flags are worked out
 * once at the top and handed to the constructors that take them, while errors come back as a
 * failed Result. Logic rules, sub-rules and rule sets also receive a parser function that leads
 * back into ParseRule, so their inner lines take the same path as top-level ones. The one piece of
 * state kept between calls is the installed RULE-SET constructor.
 */
#include "kernel/rules/parse.h"

#include <algorithm>

#include "kernel/component/trie/domain.h"
#include "kernel/rules/common/domain.h"
#include "kernel/rules/common/geo.h"
#include "kernel/rules/common/inbound.h"
#include "kernel/rules/common/ip.h"
#include "kernel/rules/common/port.h"
#include "kernel/rules/common/process.h"
#include "kernel/rules/logic/logic.h"
#include "kernel/rules/provider/rule_set.h"

namespace zelk::rules {
namespace {

// A function-local static, so the default is in place on first use, even from another file's
// static initialiser. It returns a reference so the setter can replace the value. That assignment
// takes no lock, so it has to happen before parsing starts.
RuleSetConstructor& ruleSetConstructor() {
  static RuleSetConstructor constructor = provider::NewRuleSetRule;
  return constructor;
}

// Bridges constructors that return a pointer to their concrete rule type. The error or the pointer
// is moved across, and the object itself stays the same, so a caller can still cast back to the
// concrete type.
template <class R>
Result<api::RulePtr> asRule(Result<std::shared_ptr<R>> rule) {
  if (!rule) return Fail(std::move(rule.error()));
  return api::RulePtr(std::move(*rule));
}

// Compares whole words exactly. A parameter that nobody asks for is ignored, not reported.
bool hasParam(std::span<const std::string> params, std::string_view word) {
  return std::find(params.begin(), params.end(), word) != params.end();
}

// Has the shape the logic and rule-set constructors call for their inner lines. A NOT holding an
// AND comes through here once for the AND line and again for each line inside it.
Result<api::RulePtr> parseFunc(std::string_view keyword, std::string_view payload, std::string_view target,
                               std::span<const std::string> params, common::SubRuleMapPtr subRules) {
  return ParseRule(keyword, payload, target, params, std::move(subRules));
}

}  // namespace

void SetRuleSetConstructor(RuleSetConstructor constructor) {
  // Calling an empty std::function throws, so the default is stored in its place and the slot
  // always holds something callable.
  ruleSetConstructor() = constructor ? std::move(constructor) : provider::NewRuleSetRule;
}

Result<api::RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                               std::span<const std::string> params, common::SubRuleMapPtr subRules) {
  using api::RuleType;
  // MATCH is the one keyword that works without a payload. This test runs before the keyword is
  // looked at, so an unknown keyword with an empty payload also gets this error.
  if (keyword != "MATCH" && payload.empty()) {
    return Failf("missing subsequent parameters: {}", keyword);
  }
  const bool source = hasParam(params, "src");
  // A rule on the source address has no use for the destination, so "src" alone gives source and
  // noResolve both true, while "no-resolve" alone gives false and true.
  const bool noResolve = source || hasParam(params, "no-resolve");
  const std::string adapter(target);
  const common::ParseRuleFunc parse = parseFunc;

  if (keyword == "DOMAIN") {
    return std::make_shared<common::Domain>(trie::ToLowerUnicode(payload), adapter);
  }
  if (keyword == "DOMAIN-SUFFIX") {
    return std::make_shared<common::DomainSuffix>(trie::ToLowerUnicode(payload), adapter);
  }
  if (keyword == "DOMAIN-KEYWORD") {
    return std::make_shared<common::DomainKeyword>(trie::ToLowerUnicode(payload), adapter);
  }
  if (keyword == "DOMAIN-WILDCARD") {
    return std::make_shared<common::DomainWildcard>(trie::ToLowerUnicode(payload), adapter);
  }
  // The expression goes in as written: lowering it would change its meaning, for example turn \S
  // into \s.
  if (keyword == "DOMAIN-REGEX") return common::NewDomainRegex(payload, target);
  if (keyword == "GEOSITE") return asRule(common::NewGEOSITE(payload, target));
  if (keyword == "GEOIP") return asRule(common::NewGEOIP(payload, target, source, noResolve));
  // The SRC- address keywords fix both flags to true, so parameters on the line change nothing for
  // them.
  if (keyword == "SRC-GEOIP") return asRule(common::NewGEOIP(payload, target, true, true));
  if (keyword == "IP-ASN") return asRule(common::NewIPASN(payload, target, source, noResolve));
  if (keyword == "SRC-IP-ASN") return asRule(common::NewIPASN(payload, target, true, true));
  // Both spellings make the same call, and the address family in the payload is not compared with
  // the keyword here.
  if (keyword == "IP-CIDR" || keyword == "IP-CIDR6") {
    return common::NewIPCIDR(payload, target,
                             {common::WithIPCIDRSourceIP(source), common::WithIPCIDRNoResolve(noResolve)});
  }
  if (keyword == "SRC-IP-CIDR") {
    return common::NewIPCIDR(payload, target, {common::WithIPCIDRSourceIP(true), common::WithIPCIDRNoResolve(true)});
  }
  if (keyword == "IP-SUFFIX") return common::NewIPSuffix(payload, target, source, noResolve);
  if (keyword == "SRC-IP-SUFFIX") return common::NewIPSuffix(payload, target, true, true);
  if (keyword == "SRC-PORT") return common::NewPort(payload, target, RuleType::SrcPort);
  if (keyword == "DST-PORT") return common::NewPort(payload, target, RuleType::DstPort);
  if (keyword == "IN-PORT") return common::NewPort(payload, target, RuleType::InPort);
  if (keyword == "DSCP") return common::NewDSCP(payload, target);
  if (keyword == "IN-USER") return common::NewInUser(payload, target);
  if (keyword == "IN-NAME") return common::NewInName(payload, target);
  if (keyword == "IN-TYPE") return common::NewInType(payload, target);
  if (keyword == "REMATCH-NAME") return common::NewRematchName(payload, target);
  if (keyword == "NETWORK") return common::NewNetworkType(payload, target);
  if (keyword == "UID") return common::NewUid(payload, target);
  if (keyword == "PROCESS-NAME") return common::NewProcess(payload, target, RuleType::ProcessName);
  if (keyword == "PROCESS-PATH") return common::NewProcess(payload, target, RuleType::ProcessPath);
  if (keyword == "PROCESS-NAME-REGEX") {
    return common::NewProcess(payload, target, RuleType::ProcessNameRegex);
  }
  if (keyword == "PROCESS-PATH-REGEX") {
    return common::NewProcess(payload, target, RuleType::ProcessPathRegex);
  }
  if (keyword == "PROCESS-NAME-WILDCARD") {
    return common::NewProcess(payload, target, RuleType::ProcessNameWildcard);
  }
  if (keyword == "PROCESS-PATH-WILDCARD") {
    return common::NewProcess(payload, target, RuleType::ProcessPathWildcard);
  }
  if (keyword == "RULE-SET") {
    // Uses whatever constructor is installed at this moment; installing another one later leaves
    // rules already built as they are.
    return ruleSetConstructor()(payload, target, source, noResolve, parse);
  }
  // The only branch that uses the sub-rule map, so it can be moved from.
  if (keyword == "SUB-RULE") return logic::NewSubRule(payload, target, std::move(subRules), parse);
  if (keyword == "AND") return logic::NewAND(payload, target, parse);
  if (keyword == "OR") return logic::NewOR(payload, target, parse);
  if (keyword == "NOT") return logic::NewNOT(payload, target, parse);
  if (keyword == "MATCH") return std::make_shared<common::MatchRule>(adapter);
  // Keywords are compared exactly, so a lower-case one ends here too.
  return Failf("unsupported rule type: {}", keyword);
}

}  // namespace zelk::rules
