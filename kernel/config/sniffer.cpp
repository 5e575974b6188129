/*
 * Turns the raw sniffer section into the dispatcher's configuration. The flags are copied first,
 * then the sniffers are filled either from the sniff map or from the older sniffing list with its
 * one shared port list, and last come the domain and address matchers. The first error ends the
 * parse, so a caller gets a complete configuration or one error.
 */
#include "kernel/config/sniffer.h"

#include <array>
#include <span>

#include "kernel/common/utils/ranges.h"

namespace zelk::config {
namespace {

using api::sniffer::Type;

// In the order the dispatcher tries them.
constexpr std::array<Type, 3> kSnifferTypes = {Type::TLS, Type::HTTP, Type::QUIC};

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Sets every type whose name is the protocol's in upper case; "not find the sniffer[%s]" when
// none is.
Result<void> SetSniffer(sniffer::Config& config, std::string_view protocol, const sniffer::SnifferConfig& settings) {
  const std::string upper = Upper(protocol);
  bool found = false;
  for (Type type : kSnifferTypes) {
    if (api::sniffer::String(type) != upper) continue;
    // Assigns by type, so if both tls and TLS are given, the one read later replaces the other.
    config.Sniffers[type] = settings;
    found = true;
  }
  if (!found) return Failf("not find the sniffer[{}]", protocol);
  return {};
}

// A missing list gives empty ranges, which accept any port.
Result<sniffer::PortRanges> Ports(const TextList& texts) {
  if (!texts) return sniffer::PortRanges{};
  return utils::NewUnsignedRangesFromList<uint16_t>(std::span<const std::string>(*texts));
}

std::vector<std::string> Entries(const TextList& list) { return list ? *list : std::vector<std::string>{}; }

}  // namespace

Result<sniffer::Config> parseSniffer(const RawSniffer& raw, const RuleProviderTable& ruleProviders) {
  sniffer::Config config;
  config.Enable = raw.Enable;
  config.ForceDnsMapping = raw.ForceDnsMapping;
  config.ParsePureIp = raw.ParsePureIp;

  // An empty sniff map counts as missing and falls through to the older list. When the map has
  // entries, the older list and its ports are not read at all.
  if (raw.Sniff && !raw.Sniff->empty()) {
    for (const auto& [protocol, entry] : *raw.Sniff) {
      auto ports = Ports(entry.Ports);
      if (!ports) return Fail(std::move(ports.error()));
      // An entry's own setting wins; the section's value fills in only when the entry has none.
      const bool override = entry.OverrideDest.value_or(raw.OverrideDest);
      if (auto r = SetSniffer(config, protocol, {override, std::move(*ports)}); !r) {
        return Fail(std::move(r.error()));
      }
    }
  } else {
    if (raw.Enable && raw.Sniffing && !raw.Sniffing->empty()) {
      log::Warnln("Deprecated: Use Sniff instead");
    }
    auto ports = Ports(raw.Ports);
    if (!ports) return Fail(std::move(ports.error()));
    // Entries returns a temporary, which the range-for keeps alive for the whole loop. The ports
    // are copied on each pass because the next protocol needs them too.
    for (const std::string& protocol : Entries(raw.Sniffing)) {
      if (auto r = SetSniffer(config, protocol, {raw.OverrideDest, *ports}); !r) {
        return Fail(std::move(r.error()));
      }
    }
  }

  auto force = parseDomain(Entries(raw.ForceDomain), nullptr, "sniffer.force-domain", ruleProviders);
  if (!force) return Fail(std::move(force.error()));
  config.ForceDomain = std::move(*force);

  auto skipSrc = parseIPCIDR(Entries(raw.SkipSrcAddress), "sniffer.skip-src-address", ruleProviders);
  // Address errors get a prefix naming the key, while the domain errors above and below are passed
  // on unchanged.
  if (!skipSrc) return Failf("error in skip-src-address, error:{}", skipSrc.error());
  config.SkipSrcAddress = std::move(*skipSrc);

  auto skipDst = parseIPCIDR(Entries(raw.SkipDstAddress), "sniffer.skip-dst-address", ruleProviders);
  if (!skipDst) return Failf("error in skip-dst-address, error:{}", skipDst.error());
  config.SkipDstAddress = std::move(*skipDst);

  auto skipDomain = parseDomain(Entries(raw.SkipDomain), nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skipDomain) return Fail(std::move(skipDomain.error()));
  config.SkipDomain = std::move(*skipDomain);
  return config;
}

}  // namespace zelk::config
