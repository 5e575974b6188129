// Rules on the connection's host name (the sniffed host when there is one). Payloads arrive
// lower-cased from the line parser; hosts are compared byte for byte as they are.
#pragma once

#include <string>
#include <string_view>

#include "kernel/common/regexp/regexp.h"
#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

// Shared by the host rules: the payload and target as given and their answers.
class HostRule : public Base {
 public:
  HostRule(std::string payload, std::string adapter) : payload_(std::move(payload)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 protected:
  virtual bool MatchHost(std::string_view host) const = 0;
  std::string payload_;
  std::string adapter_;
};

class Domain final : public HostRule {
 public:
  using HostRule::HostRule;
  api::RuleType RuleType() const override { return api::RuleType::Domain; }
  bool MatchHost(std::string_view host) const override { return host == payload_; }
};

// The host itself or any name below it: b.test matches b.test and a.b.test, not ab.test.
class DomainSuffix final : public HostRule {
 public:
  using HostRule::HostRule;
  api::RuleType RuleType() const override { return api::RuleType::DomainSuffix; }
  bool MatchHost(std::string_view host) const override;
};

class DomainKeyword final : public HostRule {
 public:
  using HostRule::HostRule;
  api::RuleType RuleType() const override { return api::RuleType::DomainKeyword; }
  bool MatchHost(std::string_view host) const override { return host.find(payload_) != std::string_view::npos; }
};

// "*" any run of bytes (dots too), "?" one byte; "*" alone also matches an empty host.
class DomainWildcard final : public HostRule {
 public:
  using HostRule::HostRule;
  api::RuleType RuleType() const override { return api::RuleType::DomainWildcard; }
  bool MatchHost(std::string_view host) const override;
};

class DomainRegex final : public HostRule {
 public:
  DomainRegex(std::string pattern, std::string adapter, regexp::Regexp regex)
      : HostRule(std::move(pattern), std::move(adapter)), regex_(std::move(regex)) {}
  api::RuleType RuleType() const override { return api::RuleType::DomainRegex; }
  bool MatchHost(std::string_view host) const override { return regex_.MatchString(host); }

 private:
  regexp::Regexp regex_;
};

// A case-insensitive search anywhere in the host; a pattern that does not compile is the error.
Result<api::RulePtr> NewDomainRegex(std::string_view pattern, std::string_view adapter);

// Compiles a rule's expression ignoring case; shared by the host and process rules.
Result<regexp::Regexp> CompileCaseless(std::string_view pattern);

// MATCH: every connection.
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return {}; }
  api::RuleType RuleType() const override { return api::RuleType::Match; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  std::string adapter_;
};

}  // namespace zelk::rules::common
