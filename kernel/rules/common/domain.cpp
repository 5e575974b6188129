/*
 * Answers the host rules: the shared Match asks the concrete rule's MatchHost and returns the
 * target on a hit.
 */
#include "kernel/rules/common/domain.h"

#include "kernel/component/wildcard/wildcard.h"

namespace zelk::rules::common {

netio::Task<api::MatchResult> HostRule::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  if (MatchHost(metadata.RuleHost())) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

bool DomainSuffix::MatchHost(std::string_view host) const {
  if (!host.ends_with(payload_)) return false;
  // For payload "b.test", host "a.b.test" has '.' at index 8-6-1 = 1 and matches; "ab.test" has
  // 'a' at index 0 and does not. Equal sizes are accepted first, which keeps the index from
  // underflowing.
  return host.size() == payload_.size() || host[host.size() - payload_.size() - 1] == '.';
}

bool DomainWildcard::MatchHost(std::string_view host) const { return wildcard::Match(payload_, host); }

Result<regexp::Regexp> CompileCaseless(std::string_view pattern) {
  std::string caseless = "(?i)";
  caseless += pattern;
  return regexp::Regexp::Compile(caseless);
}

Result<api::RulePtr> NewDomainRegex(std::string_view pattern, std::string_view adapter) {
  auto regex = CompileCaseless(pattern);
  if (!regex) return Fail(std::move(regex.error()));
  // The rule keeps the pattern without the "(?i)" prefix, so Payload returns it as configured.
  return std::make_shared<DomainRegex>(std::string(pattern), std::string(adapter), std::move(*regex));
}

netio::Task<api::MatchResult> MatchRule::Match(api::Metadata&, const api::RuleMatchHelper&) {
  co_return api::MatchResult{true, adapter_};
}

}  // namespace zelk::rules::common
