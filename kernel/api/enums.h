// The small enumerations through which every kernel subsystem names things: inbound kinds,
// adapter kinds, rule kinds, DNS modes, address-family preferences, fake-IP filter modes, TUN
// stacks, transports and address kinds. Their numbers are fixed (they cross the IPC and REST
// interfaces and the configuration), and each has one text form. A value outside its table
// prints the enumeration's fallback text ("Unknown", "unknown", "invalid" or "dual").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"

namespace zelk::api {

// The kind of inbound that accepted a connection.
enum class Type : int {
  HTTP = 0,
  HTTPS = 1,
  Socks4 = 2,
  Socks5 = 3,
  ShadowSocks = 4,
  Snell = 5,
  Vmess = 6,
  Vless = 7,
  Redir = 8,
  TProxy = 9,
  Trojan = 10,
  Tunnel = 11,
  Tun = 12,
  Tuic = 13,
  Hysteria2 = 14,
  AnyTLS = 15,
  Mieru = 16,
  Sudoku = 17,
  TrustTunnel = 18,
  ShadowQuic = 19,
  // The kernel's own connections sent through its own tunnel.
  Inner = 20,
};

// The kind of an outbound adapter; its text is the "type" of every proxy's JSON form.
enum class AdapterType : int {
  Direct = 0,
  Reject = 1,
  RejectDrop = 2,
  Compatible = 3,
  Pass = 4,
  PassRule = 5,
  Rematch = 6,
  Dns = 7,
  Relay = 8,
  Selector = 9,
  Fallback = 10,
  URLTest = 11,
  LoadBalance = 12,
  Shadowsocks = 13,
  ShadowsocksR = 14,
  Snell = 15,
  Socks5 = 16,
  Http = 17,
  Vmess = 18,
  Vless = 19,
  Trojan = 20,
  Hysteria = 21,
  Hysteria2 = 22,
  WireGuard = 23,
  Tuic = 24,
  Ssh = 25,
  Mieru = 26,
  AnyTLS = 27,
  Sudoku = 28,
  Masque = 29,
  TrustTunnel = 30,
  ShadowQuic = 31,
  OpenVPN = 32,
  Tailscale = 33,
  ZeroTier = 34,
  GostRelay = 35,
};

enum class RuleType : int {
  Domain = 0,
  DomainSuffix = 1,
  DomainKeyword = 2,
  DomainRegex = 3,
  DomainWildcard = 4,
  GeoSite = 5,
  GeoIP = 6,
  SrcGeoIP = 7,
  IPASN = 8,
  SrcIPASN = 9,
  IPCIDR = 10,
  SrcIPCIDR = 11,
  IPSuffix = 12,
  SrcIPSuffix = 13,
  SrcPort = 14,
  DstPort = 15,
  InPort = 16,
  DSCP = 17,
  InUser = 18,
  InName = 19,
  InType = 20,
  ProcessName = 21,
  ProcessPath = 22,
  ProcessNameRegex = 23,
  ProcessPathRegex = 24,
  ProcessNameWildcard = 25,
  ProcessPathWildcard = 26,
  RematchName = 27,
  RuleSet = 28,
  Network = 29,
  Uid = 30,
  SubRules = 31,
  Match = 32,
  AND = 33,
  OR = 34,
  NOT = 35,
};

// The DNS handling that produced a connection's destination.
enum class DNSMode : int {
  Normal = 0,
  FakeIP = 1,
  RedirHost = 2,
  Hosts = 3,
};

// Address-family preference of the resolver and the dialer.
enum class DNSPrefer : int {
  DualStack = 0,
  IPv4Only = 1,
  IPv6Only = 2,
  IPv4Prefer = 3,
  IPv6Prefer = 4,
};

// Fake-IP filter mode.
enum class FilterMode : int {
  BlackList = 0,
  WhiteList = 1,
  Rule = 2,
};

enum class TUNStack : int {
  GVisor = 0,
  System = 1,
  Mixed = 2,
};

// The transport of a connection (All is used by sniffers and rules that take both).
enum class NetWork : int {
  TCP = 0,
  UDP = 1,
  ALLNet = 2,
};

// Address kind, numbered as the SOCKS5 address types.
enum class AddrType : uint8_t {
  IPv4 = 1,
  DomainName = 3,
  IPv6 = 4,
};

// An HTTP version named by its ALPN token.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

std::string_view String(Type t);
std::string_view String(AdapterType t);
std::string_view String(RuleType t);
std::string_view String(DNSMode m);
std::string_view String(DNSPrefer p);
std::string_view String(FilterMode m);
std::string_view String(TUNStack s);
std::string_view String(NetWork n);
std::string_view String(AddrType a);

// Exactly the upper-case names ("HTTP", "SOCKS5", "TUN", ...), case-sensitive; anything else
// fails with "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// Text encodings of the configuration values: the String text, never failing.
inline std::string MarshalText(DNSMode m) { return std::string(String(m)); }
inline std::string MarshalText(DNSPrefer p) { return std::string(String(p)); }
inline std::string MarshalText(FilterMode m) { return std::string(String(m)); }
inline std::string MarshalText(TUNStack s) { return std::string(String(s)); }

// Text decodings; the text is lower-cased first. On failure the target keeps its value.
// DNSMode: "normal", "fake-ip", "redir-host" ("hosts" is refused), else "invalid mode".
Result<void> UnmarshalText(DNSMode& target, std::string_view text);
// DNSPrefer never fails: an unlisted text gives DualStack.
Result<void> UnmarshalText(DNSPrefer& target, std::string_view text);
// FilterMode: "blacklist", "whitelist", "rule", else "invalid mode".
Result<void> UnmarshalText(FilterMode& target, std::string_view text);
// TUNStack: "gvisor", "system", "mixed", else "invalid tun stack".
Result<void> UnmarshalText(TUNStack& target, std::string_view text);

// JSON forms: the text as a JSON string. (Enumerations without one serialise as numbers.)
void to_json(nlohmann::json& j, Type t);
void to_json(nlohmann::ordered_json& j, Type t);
void to_json(nlohmann::json& j, NetWork n);
void to_json(nlohmann::ordered_json& j, NetWork n);
void to_json(nlohmann::json& j, DNSMode m);
void to_json(nlohmann::ordered_json& j, DNSMode m);
void to_json(nlohmann::json& j, DNSPrefer p);
void to_json(nlohmann::ordered_json& j, DNSPrefer p);
void to_json(nlohmann::json& j, FilterMode m);
void to_json(nlohmann::ordered_json& j, FilterMode m);
void to_json(nlohmann::json& j, TUNStack s);
void to_json(nlohmann::ordered_json& j, TUNStack s);

}  // namespace zelk::api

// Log lines print enumerations by their text (String, found next to the enumeration).
#define ZELK_API_ENUM_FORMATTER(E)                                     \
  template <>                                                          \
  struct fmt::formatter<E> : fmt::formatter<std::string_view> {        \
    auto format(E v, fmt::format_context& ctx) const {                 \
      return fmt::formatter<std::string_view>::format(String(v), ctx); \
    }                                                                  \
  };
ZELK_API_ENUM_FORMATTER(zelk::api::Type)
ZELK_API_ENUM_FORMATTER(zelk::api::AdapterType)
ZELK_API_ENUM_FORMATTER(zelk::api::RuleType)
ZELK_API_ENUM_FORMATTER(zelk::api::DNSMode)
ZELK_API_ENUM_FORMATTER(zelk::api::DNSPrefer)
ZELK_API_ENUM_FORMATTER(zelk::api::FilterMode)
ZELK_API_ENUM_FORMATTER(zelk::api::TUNStack)
ZELK_API_ENUM_FORMATTER(zelk::api::NetWork)
ZELK_API_ENUM_FORMATTER(zelk::api::AddrType)
