// Rules on how the connection arrived: the inbound's user, name and type, the rematch name
// a REMATCH outbound gave it, and its network.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kernel/rules/common/base.h"

namespace zelk::rules::common {

// Names separated by "/", compared exactly; the field tested is the subclass's.
class NameListRule : public Base {
 public:
  // Nothing here checks that names agrees with payload, so the caller must pass a pair that
  // belongs together.
  NameListRule(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  // Takes both arguments by reference and returns a task, so metadata and helper must stay alive
  // until that task has finished.
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 protected:
  // The returned reference must stay valid while the names are compared: the subclasses here
  // return a member of metadata itself, and a string built on the spot would dangle.
  virtual const std::string& Field(const api::Metadata& metadata) const = 0;

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  // The text as passed in, held beside the split names_, so Payload() needs no rejoining.
  std::string payload_;
};

// Adds just the rule type and the tested field; construction and matching come from the base, as
// in the two classes below.
class InUser final : public NameListRule {
 public:
  using NameListRule::NameListRule;
  api::RuleType RuleType() const override { return api::RuleType::InUser; }
  const std::string& Field(const api::Metadata& m) const override { return m.InUser; }
};

class InName final : public NameListRule {
 public:
  using NameListRule::NameListRule;
  api::RuleType RuleType() const override { return api::RuleType::InName; }
  const std::string& Field(const api::Metadata& m) const override { return m.InName; }
};

class RematchName final : public NameListRule {
 public:
  using NameListRule::NameListRule;
  api::RuleType RuleType() const override { return api::RuleType::RematchName; }
  const std::string& Field(const api::Metadata& m) const override { return m.RematchName; }
};

Result<api::RulePtr> NewInUser(std::string_view payload, std::string_view adapter);
Result<api::RulePtr> NewInName(std::string_view payload, std::string_view adapter);
Result<api::RulePtr> NewRematchName(std::string_view payload, std::string_view adapter);

// Inbound type names separated by "/", any case; SOCKS stands for SOCKS4 and SOCKS5.
class InType final : public Base {
 public:
  // Takes parsed types plus the original text; since one name may stand for two types, the text
  // could not be rebuilt faithfully from types_ alone.
  InType(std::vector<api::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return payload_; }
  api::RuleType RuleType() const override { return api::RuleType::InType; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  std::vector<api::Type> types_;
  std::string adapter_;
  std::string payload_;
};

Result<api::RulePtr> NewInType(std::string_view payload, std::string_view adapter);

// Tests a single network, so unlike the rules above it holds one value and no list.
class NetworkType final : public Base {
 public:
  // No payload text is passed in; Payload() has network_ as its source.
  NetworkType(api::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override;
  api::RuleType RuleType() const override { return api::RuleType::Network; }
  netio::Task<api::MatchResult> Match(api::Metadata& metadata, const api::RuleMatchHelper& helper) override;

 private:
  api::NetWork network_;
  std::string adapter_;
};

// TCP or UDP in any case.
Result<api::RulePtr> NewNetworkType(std::string_view payload, std::string_view adapter);

}  // namespace zelk::rules::common
