/*
 * Parses and matches rules on how a connection came in: user, name, type and network. List
 * payloads are split at "/" once, when the rule is built, and matching is then a plain search for
 * the connection's value among the items. A bad payload fails in the New functions, so a rule that
 * exists has at least one item.
 */
#include "kernel/rules/common/inbound.h"

#include <algorithm>

namespace zelk::rules::common {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kSpace);
  // Blank text returns here; without this check the substr below would be given npos as its start.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The "/"-separated items, trimmed; an empty one fails with `emptyError`.
Result<std::vector<std::string>> splitNames(std::string_view payload, std::string_view emptyError) {
  std::vector<std::string> names;
  size_t begin = 0;
  // The loop runs one step past the last byte so that the end of the text closes the final item.
  // For "a / b" the slash at 2 yields "a " and the end at 5 yields " b", trimmed to "a" and "b".
  for (size_t i = 0; i <= payload.size(); ++i) {
    if (i < payload.size() && payload[i] != '/') continue;
    const std::string_view item = trimSpace(payload.substr(begin, i - begin));
    // This rejects an empty payload as well as "a/" and "a//b": one blank item fails the whole
    // list.
    if (item.empty()) return Fail(Error(std::string(emptyError)));
    names.emplace_back(item);
    begin = i + 1;
  }
  return names;
}

// Passes the unsplit payload along with the names, so the configured spelling and spacing are not
// lost in splitting.
template <class R>
Result<api::RulePtr> newNameList(std::string_view payload, std::string_view adapter, std::string_view emptyError) {
  auto names = splitNames(payload, emptyError);
  if (!names) return Fail(std::move(names.error()));
  return std::make_shared<R>(std::move(*names), std::string(adapter), std::string(payload));
}

}  // namespace

netio::Task<api::MatchResult> NameListRule::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  const std::string& value = Field(metadata);
  // One equal item is enough; the comparison is exact, case included.
  if (std::find(names_.begin(), names_.end(), value) != names_.end()) {
    co_return api::MatchResult{true, adapter_};
  }
  co_return api::MatchResult{};
}

Result<api::RulePtr> NewInUser(std::string_view payload, std::string_view adapter) {
  return newNameList<InUser>(payload, adapter, "in user couldn't be empty");
}

Result<api::RulePtr> NewInName(std::string_view payload, std::string_view adapter) {
  return newNameList<InName>(payload, adapter, "in name couldn't be empty");
}

Result<api::RulePtr> NewRematchName(std::string_view payload, std::string_view adapter) {
  return newNameList<RematchName>(payload, adapter, "rematch name couldn't be empty");
}

Result<api::RulePtr> NewInType(std::string_view payload, std::string_view adapter) {
  auto names = splitNames(payload, "in type couldn't be empty");
  if (!names) return Fail(std::move(names.error()));
  std::vector<api::Type> types;
  for (const auto& name : *names) {
    const std::string upper = UpperASCII(name);
    // SOCKS names no single type: it stands for both versions, so "socks/http" gives three entries
    // from two items.
    if (upper == "SOCKS") {
      types.push_back(api::Type::Socks4);
      types.push_back(api::Type::Socks5);
      continue;
    }
    auto type = api::ParseType(upper);
    // One unknown name rejects the whole rule, including the types already collected.
    if (!type) return Fail(std::move(type.error()));
    types.push_back(*type);
  }
  // The payload is kept in upper case but otherwise unsplit: "socks / http" is shown as "SOCKS /
  // HTTP".
  return std::make_shared<InType>(std::move(types), std::string(adapter), UpperASCII(payload));
}

netio::Task<api::MatchResult> InType::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  if (std::find(types_.begin(), types_.end(), metadata.Type) != types_.end()) {
    co_return api::MatchResult{true, adapter_};
  }
  co_return api::MatchResult{};
}

Result<api::RulePtr> NewNetworkType(std::string_view payload, std::string_view adapter) {
  // Upper-casing lets "tcp" and "Tcp" through as well.
  const std::string upper = UpperASCII(payload);
  if (upper == "TCP") return std::make_shared<NetworkType>(api::NetWork::TCP, std::string(adapter));
  if (upper == "UDP") return std::make_shared<NetworkType>(api::NetWork::UDP, std::string(adapter));
  return Fail(Error("unsupported network type, only TCP/UDP"));
}

// Reported in lower case whatever the configured spelling was. NewNetworkType builds only TCP and
// UDP rules, so the other branch means TCP.
std::string NetworkType::Payload() const { return network_ == api::NetWork::UDP ? "udp" : "tcp"; }

netio::Task<api::MatchResult> NetworkType::Match(api::Metadata& metadata, const api::RuleMatchHelper&) {
  if (metadata.NetWork == network_) co_return api::MatchResult{true, adapter_};
  co_return api::MatchResult{};
}

}  // namespace zelk::rules::common
