/*
 * Turns a configuration document into a RawConfig by reading its YAML tree over a freshly made
 * record of defaults, and writes such a record back as JSON. Field tables in the header drive both
 * directions through the document reader and writer; code here covers what those tables cannot
 * express, such as the text form of tunnels and defaults computed at run time. The geodata mode is
 * the one process-wide input, and it affects only records made after its reader is installed.
 */
#include "kernel/config/raw_config.h"

#include <atomic>

#include "kernel/api/version.h"
#include "kernel/common/netio/addr.h"
#include "kernel/config/document.h"
#include "kernel/config/text_values.h"

namespace zelk::config {

namespace {

std::atomic<GeodataModeReader> geodata_mode_reader{nullptr};

// The begin line of the age format's ASCII armour.
constexpr std::string_view kAgeArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";

template <std::size_t N>
std::vector<std::string> Texts(const std::array<std::string_view, N>& items) {
  return {items.begin(), items.end()};
}

// Dereferences the parse result unchecked, so pass only literals known to be valid prefixes.
IPPrefix MustPrefix(std::string_view text) { return *IPPrefix::Parse(text); }

// Armoured documents are decrypted with the process-wide identities, and this system installs
// none, so every armoured document fails here.
Result<void> CheckArmor(std::string_view document) {
  if (document.starts_with(kAgeArmorBegin)) {
    Error cause("no identities specified");
    return Fail(Error::Wrap(fmt::format("decrypt config error: {}", cause.Message()), cause));
  }
  return {};
}

}  // namespace

// "tcp/udp, a:1, b:2, p" gives Network [tcp, udp], Address a:1, Target b:2 and Proxy p. Blanks are
// trimmed around commas only, so "tcp / udp" is refused as a network.
Result<Tunnel> Tunnel::ParseText(std::string_view text) {
  std::vector<std::string_view> parts = SplitText(text, ',');
  for (auto& p : parts) p = TrimBlank(p);
  if (parts.size() != 3 && parts.size() != 4) return Failf("invalid tunnel config {}", text);
  Tunnel t;
  for (std::string_view n : SplitText(parts[0], '/')) {
    if (n != "tcp" && n != "udp") return Failf("invalid tunnel network {}", n);
    t.Network.emplace_back(n);
  }
  for (std::string_view addr : {parts[1], parts[2]}) {
    if (!netio::SplitHostPort(addr)) return Failf("invalid tunnel target or address {}", addr);
  }
  t.Address = std::string(parts[1]);
  t.Target = std::string(parts[2]);
  if (parts.size() == 4) t.Proxy = std::string(parts[3]);
  return t;
}

Result<void> Tunnel::UnmarshalValue(const structure::Value& v) {
  if (auto text = document::ScalarText(v)) {
    auto t = ParseText(*text);
    if (!t) return Fail(t.error());
    *this = std::move(*t);
    return {};
  }
  // Decoding into a fresh record leaves *this untouched on failure and keeps its old values from
  // filling in for missing keys.
  Tunnel t;
  if (auto r = document::ReadRecord(v, t, "tunnels"); !r) return r;
  *this = std::move(t);
  return {};
}

void SetGeodataModeReader(GeodataModeReader reader) { geodata_mode_reader.store(reader); }

RawConfig DefaultRawConfig() {
  RawConfig c;
  // An emplaced list is present but empty, so it is written as an empty list, not null; optionals
  // not set in this function stay absent.
  c.Authentication.emplace();
  c.LanAllowedIPs = std::vector<IPPrefix>{MustPrefix("0.0.0.0/0"), MustPrefix("::/0")};
  c.ExternalControllerCors.AllowOrigins = std::vector<std::string>{"*"};
  c.ExternalUIURL = std::string(defaults::kExternalUIURL);
  // Loaded once, so the pointer tested is the pointer called, even if another thread swaps the
  // reader.
  if (GeodataModeReader reader = geodata_mode_reader.load()) c.GeodataMode = reader();
  c.GlobalUA = fmt::format("vorta.prime/{}", api::Version);
  c.Proxy.emplace();
  c.ProxyGroup.emplace();
  c.Rule.emplace();
  c.Hosts.emplace();

  c.DNS.NameServer = Texts(defaults::kNameServer);
  c.DNS.FallbackFilter.IPCIDR.emplace();
  c.DNS.FallbackFilter.GeoSite.emplace();
  c.DNS.FakeIPFilter = Texts(defaults::kFakeIPFilter);
  c.DNS.DefaultNameserver = Texts(defaults::kDefaultNameserver);

  c.NTP.Server = std::string(defaults::kNTPServer);

  c.Tun.DNSHijack = std::vector<std::string>{"0.0.0.0:53"};
  c.Tun.Inet6Address = std::vector<IPPrefix>{MustPrefix("fdfe:dcba:9876::1/126")};

  c.TuicServer.ALPN = std::vector<std::string>{"h3"};

  c.IPTables.Bypass.emplace();

  c.GeoXUrl.GeoIp = std::string(defaults::kGeoIP);
  c.GeoXUrl.Mmdb = std::string(defaults::kMMDB);
  c.GeoXUrl.ASN = std::string(defaults::kASN);
  c.GeoXUrl.GeoSite = std::string(defaults::kGeoSite);

  c.Sniffer.ForceDomain.emplace();
  c.Sniffer.SkipDomain.emplace();
  c.Sniffer.Ports.emplace();
  c.Sniffer.Sniff.emplace();
  return c;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  // Comes first, so an oversized document costs neither the defaults nor a parse; exactly 67108864
  // bytes still passes.
  if (document.size() > kMaxDocumentSize) {
    return Failf("configuration document is larger than {} bytes", kMaxDocumentSize);
  }
  RawConfig config = DefaultRawConfig();
  if (auto r = CheckArmor(document); !r) return Fail(r.error());
  auto tree = structure::ParseYaml(document);
  if (!tree) return Fail(tree.error());
  // Keys the document leaves out keep their defaults. A failure part-way discards the half-filled
  // record, as only the error is returned.
  if (auto r = document::Read(*tree, config, ""); !r) return Fail(r.error());
  return config;
}

nlohmann::ordered_json ToJSON(const RawConfig& config) { return document::Write(config); }

// nlohmann::json finds this overload by argument-dependent lookup, so it must stay in RawConfig's
// namespace for direct conversion to work.
void to_json(nlohmann::ordered_json& j, const RawConfig& config) { j = ToJSON(config); }

}  // namespace zelk::config
