/*
 * Converts the kernel's enumerations to text and back. Printing goes through String, which for all
 * but AddrType indexes a table by the enumerator's number, so the order of each table is tied to
 * the numbering in the header. Configuration text takes the other path: UnmarshalText lower-cases
 * it through Decode and searches a separate table holding just the accepted values. ParseType
 * stands apart, matching the upper-case names exactly. The to_json functions reuse String, so JSON
 * and log text agree.
 */
#include "kernel/api/enums.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelk::api {
namespace {

// Text of a value numbered 0..N-1, or the fallback for any other number.
template <class E, size_t N>
std::string_view Lookup(const std::array<std::string_view, N>& texts, E v, std::string_view fallback) {
  // Widened to a signed type so that a negative number fails the range check below and does not
  // wrap into a huge index.
  auto i = static_cast<long long>(std::to_underlying(v));
  if (i < 0 || i >= static_cast<long long>(N)) return fallback;
  return texts[static_cast<size_t>(i)];
}

// Indexed by Type. A new enumerator needs its text at the matching position and a larger array
// size; with the size raised but a text left out, the array still compiles and the last entry
// becomes an empty string.
constexpr std::array<std::string_view, 21> kTypeTexts = {
    "HTTP",      "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Snell",      "Vmess",
    "Vless",     "Redir",  "TProxy", "Trojan", "Tunnel",      "Tun",        "Tuic",
    "Hysteria2", "AnyTLS", "Mieru",  "Sudoku", "TrustTunnel", "ShadowQuic", "Inner"};

// Same order as kTypeTexts but in the spelling ParseType accepts; the position found here is cast
// straight to Type, so the two tables must grow together.
constexpr std::array<std::string_view, 21> kTypeNames = {
    "HTTP",      "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "SNELL",      "VMESS",
    "VLESS",     "REDIR",  "TPROXY", "TROJAN", "TUNNEL",      "TUN",        "TUIC",
    "HYSTERIA2", "ANYTLS", "MIERU",  "SUDOKU", "TRUSTTUNNEL", "SHADOWQUIC", "INNER"};

// Indexed by AdapterType: Direct is entry 0 and GostRelay entry 35.
constexpr std::array<std::string_view, 36> kAdapterTexts = {
    "Direct",  "Reject",    "RejectDrop", "Compatible", "Pass",        "PassRule",    "Rematch",      "Dns",
    "Relay",   "Selector",  "Fallback",   "URLTest",    "LoadBalance", "Shadowsocks", "ShadowsocksR", "Snell",
    "Socks5",  "Http",      "Vmess",      "Vless",      "Trojan",      "Hysteria",    "Hysteria2",    "WireGuard",
    "Tuic",    "Ssh",       "Mieru",      "AnyTLS",     "Sudoku",      "Masque",      "TrustTunnel",  "ShadowQuic",
    "OpenVPN", "Tailscale", "ZeroTier",   "GostRelay"};

// Indexed by RuleType, from Domain at 0 to NOT at 35; inserting a text in the middle would shift
// the name of every later rule kind.
constexpr std::array<std::string_view, 36> kRuleTexts = {"Domain",
                                                         "DomainSuffix",
                                                         "DomainKeyword",
                                                         "DomainRegex",
                                                         "DomainWildcard",
                                                         "GeoSite",
                                                         "GeoIP",
                                                         "SrcGeoIP",
                                                         "IPASN",
                                                         "SrcIPASN",
                                                         "IPCIDR",
                                                         "SrcIPCIDR",
                                                         "IPSuffix",
                                                         "SrcIPSuffix",
                                                         "SrcPort",
                                                         "DstPort",
                                                         "InPort",
                                                         "DSCP",
                                                         "InUser",
                                                         "InName",
                                                         "InType",
                                                         "ProcessName",
                                                         "ProcessPath",
                                                         "ProcessNameRegex",
                                                         "ProcessPathRegex",
                                                         "ProcessNameWildcard",
                                                         "ProcessPathWildcard",
                                                         "RematchName",
                                                         "RuleSet",
                                                         "Network",
                                                         "Uid",
                                                         "SubRules",
                                                         "Match",
                                                         "AND",
                                                         "OR",
                                                         "NOT"};

// Holds "hosts" for printing, although kDNSModeDecoding leaves it out and so refuses it as input.
constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host", "hosts"};
constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts = {"blacklist", "whitelist", "rule"};
// Mixed case is for display; decoding compares against the lower-case forms in kTUNStackDecoding.
constexpr std::array<std::string_view, 3> kTUNStackTexts = {"gVisor", "System", "Mixed"};
constexpr std::array<std::string_view, 3> kNetWorkTexts = {"tcp", "udp", "all"};

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Changes ASCII letters alone and ignores the locale, so other bytes, including those of UTF-8
    // text, pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The decoding tables hold the lower-cased texts of the values they accept.
template <class E>
struct Decoding {
  // Must be written in lower case: Decode lowers the input but not this text, so an entry with a
  // capital letter could never match.
  std::string_view text;
  E value;
};

constexpr std::array<Decoding<DNSMode>, 3> kDNSModeDecoding = {{
    {"normal", DNSMode::Normal},
    {"fake-ip", DNSMode::FakeIP},
    {"redir-host", DNSMode::RedirHost},
}};
// Lists all five preferences, so whatever String prints for a valid value decodes back to it.
constexpr std::array<Decoding<DNSPrefer>, 5> kDNSPreferDecoding = {{
    {"dual", DNSPrefer::DualStack},
    {"ipv4", DNSPrefer::IPv4Only},
    {"ipv6", DNSPrefer::IPv6Only},
    {"ipv4-prefer", DNSPrefer::IPv4Prefer},
    {"ipv6-prefer", DNSPrefer::IPv6Prefer},
}};
constexpr std::array<Decoding<FilterMode>, 3> kFilterModeDecoding = {{
    {"blacklist", FilterMode::BlackList},
    {"whitelist", FilterMode::WhiteList},
    {"rule", FilterMode::Rule},
}};
constexpr std::array<Decoding<TUNStack>, 3> kTUNStackDecoding = {{
    {"gvisor", TUNStack::GVisor},
    {"system", TUNStack::System},
    {"mixed", TUNStack::Mixed},
}};

// Returns a pointer into the table, or nullptr when nothing matches. The tables passed here are
// namespace-scope constants, so the pointer stays valid after the call. "Fake-IP" is lowered to
// "fake-ip" and yields the address of DNSMode::FakeIP.
template <class E, size_t N>
const E* Decode(const std::array<Decoding<E>, N>& table, std::string_view text) {
  auto lower = ToLower(text);
  for (const auto& d : table) {
    if (d.text == lower) return &d.value;
  }
  return nullptr;
}

}  // namespace

std::string_view String(Type t) { return Lookup(kTypeTexts, t, "Unknown"); }
std::string_view String(AdapterType t) { return Lookup(kAdapterTexts, t, "Unknown"); }
std::string_view String(RuleType t) { return Lookup(kRuleTexts, t, "Unknown"); }
std::string_view String(DNSMode m) { return Lookup(kDNSModeTexts, m, "unknown"); }
// The fallback equals the text of DualStack, so an out-of-range preference such as 7 prints like
// the default and cannot be told apart from it.
std::string_view String(DNSPrefer p) { return Lookup(kDNSPreferTexts, p, "dual"); }
std::string_view String(FilterMode m) { return Lookup(kFilterModeTexts, m, "unknown"); }
std::string_view String(TUNStack s) { return Lookup(kTUNStackTexts, s, "unknown"); }
std::string_view String(NetWork n) { return Lookup(kNetWorkTexts, n, "invalid"); }

// A switch and not a table, because the values 1, 3 and 4 leave gaps. It has no default case; any
// other number falls through to the final return.
std::string_view String(AddrType a) {
  switch (a) {
    case AddrType::IPv4:
      return "IPv4";
    case AddrType::DomainName:
      return "DomainName";
    case AddrType::IPv6:
      return "IPv6";
  }
  return "Unknown";
}

Result<Type> ParseType(std::string_view text) {
  for (size_t i = 0; i < kTypeNames.size(); ++i) {
    // The index is the enumerator's value: "SOCKS5" is found at 3, which is Type::Socks5. Case is
    // not folded, so "Socks5" reaches the failure below.
    if (kTypeNames[i] == text) return static_cast<Type>(i);
  }
  return Failf("unknown type: {}", text);
}

// The target is written only after the lookup succeeds, so a refused text leaves the earlier
// setting in place.
Result<void> UnmarshalText(DNSMode& target, std::string_view text) {
  const DNSMode* v = Decode(kDNSModeDecoding, text);
  if (!v) return Fail(Error("invalid mode", ErrorKind::kInvalidArgument));
  target = *v;
  return {};
}

Result<void> UnmarshalText(DNSPrefer& target, std::string_view text) {
  const DNSPrefer* v = Decode(kDNSPreferDecoding, text);
  // An unknown text overwrites the target with DualStack and does not keep the old value, unlike
  // the other decoders.
  target = v ? *v : DNSPrefer::DualStack;
  return {};
}

Result<void> UnmarshalText(FilterMode& target, std::string_view text) {
  const FilterMode* v = Decode(kFilterModeDecoding, text);
  if (!v) return Fail(Error("invalid mode", ErrorKind::kInvalidArgument));
  target = *v;
  return {};
}

Result<void> UnmarshalText(TUNStack& target, std::string_view text) {
  const TUNStack* v = Decode(kTUNStackDecoding, text);
  if (!v) return Fail(Error("invalid tun stack", ErrorKind::kInvalidArgument));
  target = *v;
  return {};
}

// Defines both JSON overloads for one enumeration. Each needs its declaration in the header, since
// other files would otherwise serialise the enumeration as a number.
#define ZELK_TEXT_TO_JSON(E)                                           \
  void to_json(nlohmann::json& j, E v) { j = std::string(String(v)); } \
  void to_json(nlohmann::ordered_json& j, E v) { j = std::string(String(v)); }
ZELK_TEXT_TO_JSON(Type)
ZELK_TEXT_TO_JSON(NetWork)
ZELK_TEXT_TO_JSON(DNSMode)
ZELK_TEXT_TO_JSON(DNSPrefer)
ZELK_TEXT_TO_JSON(FilterMode)
ZELK_TEXT_TO_JSON(TUNStack)
#undef ZELK_TEXT_TO_JSON

}  // namespace zelk::api
