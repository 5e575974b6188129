/*
 * Matches connections by the program or user that owns them. NewProcess prepares what its kind
 * needs, such as a compiled expression or a lowered pattern, and matchValue picks the comparison
 * to fit. Both Match coroutines await the owner lookup before reading the metadata fields, and go
 * on with the fields as they are when the helper has no lookup.
 */
#include "kernel/rules/common/process.h"

#include "kernel/common/log/log.h"
#include "kernel/common/structure/scalar.h"
#include "kernel/component/trie/domain.h"
#include "kernel/component/wildcard/wildcard.h"
#include "kernel/rules/common/domain.h"
#include "kernel/rules/common/port.h"

namespace zelk::rules::common {
namespace {

bool isPathKind(api::RuleType t) {
  return t == api::RuleType::ProcessPath || t == api::RuleType::ProcessPathRegex ||
         t == api::RuleType::ProcessPathWildcard;
}

bool isRegexKind(api::RuleType t) {
  return t == api::RuleType::ProcessNameRegex || t == api::RuleType::ProcessPathRegex;
}

bool isWildcardKind(api::RuleType t) {
  return t == api::RuleType::ProcessNameWildcard || t == api::RuleType::ProcessPathWildcard;
}

}  // namespace

Result<api::RulePtr> NewProcess(std::string_view pattern, std::string_view adapter, api::RuleType ruleType) {
  std::optional<regexp::Regexp> regex;
  // Regex kinds alone get a regexp_, and matchValue relies on this: it takes the expression path
  // whenever regexp_ is set, without looking at the type.
  if (isRegexKind(ruleType)) {
    auto compiled = CompileCaseless(pattern);
    if (!compiled) return Fail(std::move(compiled.error()));
    regex = std::move(*compiled);
  }
  // Lowered once here; matchValue lowers the tested value too, so wildcard::Match compares two
  // lower-case texts.
  std::string lower = isWildcardKind(ruleType) ? trie::ToLowerUnicode(pattern) : std::string();
  return std::make_shared<Process>(std::string(pattern), std::string(adapter), ruleType, std::move(regex),
                                   std::move(lower));
}

bool Process::matchValue(std::string_view value) const {
  if (regexp_) return regexp_->MatchString(value);
  if (isWildcardKind(rule_type_)) {
    // One buffer per thread: no allocation per connection once it has grown.
    thread_local std::string lowered;
    // Clearing drops the previous value but keeps the capacity. Sharing the buffer within a thread
    // works because this function does not suspend between filling and reading it.
    lowered.clear();
    trie::AppendLowerUnicode(value, lowered);
    return wildcard::Match(lower_pattern_, lowered);
  }
  return structure::EqualFold(pattern_, value);
}

netio::Task<api::MatchResult> Process::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (helper.FindProcess) co_await helper.FindProcess();
  // Read after the lookup, which may have just set it; path kinds test the path, the others the
  // name.
  const std::string& value = isPathKind(rule_type_) ? metadata.ProcessPath : metadata.Process;
  if (matchValue(value)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

Result<api::RulePtr> NewUid(std::string_view payload, std::string_view adapter) {
  auto uids = ParsePayloadRanges<uint32_t>(payload);
  if (!uids) return Fail(std::move(uids.error()));
  return std::make_shared<Uid>(std::move(*uids), std::string(payload), std::string(adapter));
}

netio::Task<api::MatchResult> Uid::Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) {
  if (helper.FindProcess) co_await helper.FindProcess();
  // Zero is taken as an unknown owner, so it is logged and ends the match before the list is
  // consulted.
  if (metadata.Uid == 0) {
    log::Warnln("[UID] could not get uid from {}", metadata.String());
    co_return api::MatchResult{};
  }
  if (uids_.Check(metadata.Uid)) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

}  // namespace zelk::rules::common
