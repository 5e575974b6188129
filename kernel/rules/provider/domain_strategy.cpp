/*
 * Collects domain patterns in a builder and answers host lookups from the set built out of them.
 * Inserted entries become visible to Match only when FinishInsert replaces the set. A binary body
 * bypasses the builder: FromMrs installs a ready set together with the count stated by its file.
 */
#include "kernel/rules/provider/domain_strategy.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "kernel/common/log/log.h"

namespace zelk::rules::provider {

void DomainStrategy::Reset() {
  count_ = 0;
  builder_.Reset();
  set_.reset();
}

void DomainStrategy::Insert(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    log::Warnln("skip invalid domain from rule provider: invalid domain {:?}: slash is not allowed", entry);
    return;
  }
  if (auto ok = builder_.Insert(entry); !ok) {
    log::Warnln("skip invalid domain from rule provider: {}", ok.error().Message());
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() { set_ = builder_.Build(); }

netio::Task<bool> DomainStrategy::Match(api::Metadata& metadata, const api::RuleMatchHelper&) const {
  co_return Has(metadata.RuleHost());
}

Result<void> DomainStrategy::FromMrs(trie::ByteSource& body, int64_t count) {
  // Read into a local first, so a failed read leaves the current set and count as they were.
  auto set = trie::ReadDomainSetBin(body);
  if (!set) return Fail(std::move(set.error()));
  set_ = std::move(*set);
  count_ = CountFromMrs(count);
  return {};
}

Result<void> DomainStrategy::WriteMrs(trie::ByteSink& body) const {
  if (!set_) return Fail(Error("nil domainSet"));
  return set_->WriteBin(body);
}

void DomainStrategy::DumpMrs(const std::function<bool(const std::string&)>& consume) const {
  if (!set_) return;
  std::vector<std::string> keys;
  set_->Foreach([&](const std::string& key) {
    keys.push_back(key);
    return true;
  });
  std::sort(keys.begin(), keys.end());
  // The views point into the strings of keys, so keys must not be changed or sorted again from
  // here on.
  const std::unordered_set<std::string_view> stored(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    if (stored.contains("+." + key)) continue;
    if (!consume(key)) return;
  }
}

}  // namespace zelk::rules::provider
