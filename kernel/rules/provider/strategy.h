// The content of a rule set, one kind per behaviour: a compact domain set, a merged set of
// address ranges, or a list of ordinary rules. A strategy is filled once (Reset, Insert...,
// FinishInsert) by one task, then only read, concurrently, by the connections it is matched
// for; a provider installs each new content as a new strategy.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "kernel/api/metadata.h"
#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/trie/byte_io.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::provider {

namespace cp = api::provider;

// The rule-line parser that classical rule sets build their rules with.
using common::ParseRuleFunc;

class RuleStrategy {
 public:
  virtual ~RuleStrategy() = default;
  virtual cp::RuleBehavior Behavior() const = 0;
  // Entries accepted (or the count stored in a binary rule-set file).
  virtual int Count() const = 0;
  virtual void Reset() = 0;
  // One entry as text; a bad entry is logged at warning level and skipped.
  virtual void Insert(std::string_view entry) = 0;
  virtual void FinishInsert() = 0;
  virtual netio::Task<bool> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) const = 0;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// The count stored in a binary rule set, as a strategy's count.
inline int CountFromMrs(int64_t count) {
  return static_cast<int>(std::clamp<int64_t>(count, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// A strategy with a binary rule-set form: the body of the file is its matching structure.
class MrsRuleStrategy : public RuleStrategy {
 public:
  // Reads the body and takes `count` as the count; on error keeps no new set.
  virtual Result<void> FromMrs(trie::ByteSource& body, int64_t count) = 0;
  // Writes the body only; fails without a set.
  virtual Result<void> WriteMrs(trie::ByteSink& body) const = 0;
  // Hands the entries, one text each, to the consumer until it answers false.
  virtual void DumpMrs(const std::function<bool(const std::string&)>& consume) const = 0;
};

// A fresh, empty strategy of the behaviour; classical strategies build their rules with
// `parse`. Null for a behaviour outside the enumeration.
RuleStrategyPtr NewStrategy(cp::RuleBehavior behavior, ParseRuleFunc parse);

}  // namespace zelk::rules::provider
