/*
 * Holds what cannot be derived from an enumeration's identifiers alone: the splitter behind the
 * enum macro, the stored names that differ, the parsers that accept several spellings, and the
 * groupings of rule actions. Two of the stored-name tables are addressed by declared position, so
 * they must change together with the lists in the header.
 */
#include "app/enum/enum.h"

#include <algorithm>
#include <cctype>

namespace zelk::app {

namespace detail {
// The views point into the text passed in, which must outlive them. For "a, b" the first pass
// takes "a"; the second skips the comma and the blank, then takes "b".
std::vector<std::string_view> SplitEnumValues(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || std::isspace(static_cast<unsigned char>(list[i])))) ++i;
    size_t j = i;
    while (j < list.size() && list[j] != ',' && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
    // After trailing separators j equals i, so no empty name is added.
    if (j > i) out.push_back(list.substr(i, j - i));
    i = j;
  }
  return out;
}
}  // namespace detail

std::optional<std::string_view> StoredNames<DnsMode>::Of(DnsMode m) {
  switch (m) {
    case DnsMode::fakeIp:
      return "fake-ip";
    case DnsMode::redirHost:
      return "redir-host";
    // normal and hosts have no separate stored name; StoredName then falls back to the identifier.
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> StoredNames<ExternalControllerStatus>::Of(ExternalControllerStatus s) {
  return s == ExternalControllerStatus::close ? std::string_view("") : std::string_view("127.0.0.1:9090");
}

std::optional<std::string_view> StoredNames<GeoResource>::Of(GeoResource r) {
  // One entry per value in declared order, read without a bounds check: GEOSITE has index 3 and
  // gives "geosite".
  static constexpr std::array<std::string_view, 4> kNames{"mmdb", "asn", "geoip", "geosite"};
  return kNames[Index(r)];
}

std::optional<std::string_view> StoredNames<GroupType>::Of(GroupType t) {
  // Positional as well: URLTest has index 1 and gives "url-test".
  static constexpr std::array<std::string_view, 5> kNames{"select", "url-test", "fallback", "load-balance", "relay"};
  return kNames[Index(t)];
}

ui::Result<GroupType> ParseGroupType(std::string_view text) {
  std::string lower(text);
  // The unsigned char parameter matters, because tolower is undefined for negative char values
  // other than EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "url-test" || lower == "urltest") return GroupType::URLTest;
  if (lower == "select" || lower == "selector") return GroupType::Selector;
  if (lower == "fallback") return GroupType::Fallback;
  if (lower == "load-balance" || lower == "loadbalance") return GroupType::LoadBalance;
  if (lower == "relay") return GroupType::Relay;
  // The message quotes the caller's spelling, not the lowered copy.
  return ui::Fail(ui::Error::Format("not implemented: group type " + std::string(text)));
}

std::vector<std::string> GroupTypeValueList() {
  std::vector<std::string> out;
  for (GroupType t : Values<GroupType>()) {
    std::string form = TextForm(t);
    // In "GroupType.URLTest" the last dot is at position 9, so the text from position 10 on is
    // "URLTest".
    out.push_back(form.substr(form.rfind('.') + 1));
  }
  return out;
}

std::optional<GroupType> GetGroupType(std::string_view text) { return FromName<GroupType>(text); }

bool IsComputedSelected(GroupType t) { return t == GroupType::URLTest || t == GroupType::Fallback; }

ui::Result<GeoResource> GeoResourceFromJson(std::string_view text) {
  // The accepted spellings include each name StoredNames gives for a GeoResource, so a stored
  // value can be read back.
  if (text == "mmdb") return GeoResource::MMDB;
  if (text == "asn") return GeoResource::ASN;
  if (text == "geo-ip" || text == "geoip") return GeoResource::GEOIP;
  if (text == "geo-site" || text == "geosite") return GeoResource::GEOSITE;
  return ui::Fail(ui::Error::Argument("Invalid argument (value): Invalid geo resource: \"" + std::string(text) + "\""));
}

std::string UpdatingKey(GeoResource r) { return "geo_resource_" + std::string(Name(r)); }

std::string Keyword(RuleAction a) {
  std::string k(Name(a));
  std::replace(k.begin(), k.end(), '_', '-');
  return k;
}

std::vector<RuleAction> AddedRuleActions() {
  std::vector<RuleAction> out;
  for (RuleAction a : Values<RuleAction>()) {
    // The order of the remaining actions is kept.
    if (a != RuleAction::MATCH && a != RuleAction::RULE_SET && a != RuleAction::SUB_RULE) out.push_back(a);
  }
  return out;
}

bool HasParams(RuleAction a) {
  switch (a) {
    case RuleAction::GEOIP:
    case RuleAction::IP_ASN:
    case RuleAction::SRC_IP_ASN:
    case RuleAction::IP_CIDR:
    case RuleAction::IP_CIDR6:
    case RuleAction::IP_SUFFIX:
    case RuleAction::RULE_SET:
      return true;
    default:
      return false;
  }
}

bool HasCommaPayload(RuleAction a) {
  switch (a) {
    case RuleAction::AND:
    case RuleAction::OR:
    case RuleAction::NOT:
    case RuleAction::SUB_RULE:
    case RuleAction::DOMAIN_REGEX:
    case RuleAction::PROCESS_NAME_REGEX:
    case RuleAction::PROCESS_PATH_REGEX:
      return true;
    default:
      return false;
  }
}

std::vector<std::string> BaseTargets() { return {"DIRECT", "REJECT"}; }

SupportPlatform CurrentPlatform() { return SupportPlatform::Linux; }

}  // namespace zelk::app
