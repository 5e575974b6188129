#include "kernel/rules/common/process.h"

#include "kernel/common/structure/scalar.h"
#include "kernel/component/trie/domain.h"
#include "kernel/component/wildcard/wildcard.h"
#include "kernel/log/log.h"
#include "kernel/rules/common/domain.h"
#include "kernel/rules/common/port.h"

namespace zelk::rules::common {
namespace {

bool isPathKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessPath || t == constant::RuleType::ProcessPathRegex ||
         t == constant::RuleType::ProcessPathWildcard;
}

bool isRegexKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessNameRegex || t == constant::RuleType::ProcessPathRegex;
}

bool isWildcardKind(constant::RuleType t) {
  return t == constant::RuleType::ProcessNameWildcard ||
         t == constant::RuleType::ProcessPathWildcard;
}

}  // namespace

Result<constant::RulePtr> NewProcess(std::string_view pattern, std::string_view adapter,
                                     constant::RuleType ruleType) {
  std::optional<regexp::Regexp> regex;
  if (isRegexKind(ruleType)) {
    auto compiled = CompileCaseless(pattern);
    if (!compiled) return Fail(std::move(compiled.error()));
    regex = std::move(*compiled);
  }
  std::string lower = isWildcardKind(ruleType) ? trie::ToLowerUnicode(pattern) : std::string();
  return std::make_shared<Process>(std::string(pattern), std::string(adapter), ruleType,
                                   std::move(regex), std::move(lower));
}

bool Process::matchValue(std::string_view value) const {
  if (regexp_) return regexp_->MatchString(value);
  if (isWildcardKind(ruleType_)) {
    // One buffer per thread: no allocation per connection once it has grown.
    thread_local std::string lowered;
    lowered.clear();
    trie::AppendLowerUnicode(value, lowered);
    return wildcard::Match(lowerPattern_, lowered);
  }
  return structure::EqualFold(pattern_, value);
}

netio::Task<constant::MatchResult> Process::Match(constant::Metadata& metadata,
                                                  const constant::RuleMatchHelper& helper) {
  if (helper.FindProcess) co_await helper.FindProcess();
  const std::string& value = isPathKind(ruleType_) ? metadata.ProcessPath : metadata.Process;
  if (matchValue(value)) co_return constant::MatchResult{true, adapter_};
  co_return constant::MatchResult{};
}

Result<constant::RulePtr> NewUid(std::string_view payload, std::string_view adapter) {
  auto uids = ParsePayloadRanges<uint32_t>(payload);
  if (!uids) return Fail(std::move(uids.error()));
  return std::make_shared<Uid>(std::move(*uids), std::string(payload), std::string(adapter));
}

netio::Task<constant::MatchResult> Uid::Match(constant::Metadata& metadata,
                                              const constant::RuleMatchHelper& helper) {
  if (helper.FindProcess) co_await helper.FindProcess();
  if (metadata.Uid == 0) {
    log::Warnln("[UID] could not get uid from {}", metadata.String());
    co_return constant::MatchResult{};
  }
  if (uids_.Check(metadata.Uid)) co_return constant::MatchResult{true, adapter_};
  co_return constant::MatchResult{};
}

}  // namespace zelk::rules::common
