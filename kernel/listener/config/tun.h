// The TUN inbound's option record, shared by the document's `tun` section and the typed "tun"
// inbound, with the value formats the listener parses from it (user and port ranges, hardware
// addresses, DNS hijack entries) and the ordering and equality that decide whether a running
// TUN listener is kept across a configuration apply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/iface/iface.h"
#include "kernel/api/enums.h"

namespace zelk::listener::config {

using Prefix = iface::Prefix;

struct Tun {
  bool Enable = false;
  std::string Device;
  api::TUNStack Stack = api::TUNStack::GVisor;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<Prefix> Inet4Address;
  std::vector<Prefix> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<netio::IPAddr> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;   // seconds
  int64_t ICMPTimeout = 0;  // seconds
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<Prefix> Inet4RouteAddress;
  std::vector<Prefix> Inet6RouteAddress;
  std::vector<Prefix> Inet4RouteExcludeAddress;
  std::vector<Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int64_t ProcessorsPerChannel = 0;

  // Sorts the order-free lists in place (prefixes: IPv4 first, then shorter, then by address);
  // the loopback and port lists keep their order.
  void Sort();
  // Field by field, lists element by element; the loopback and port lists take no part, so a
  // change there only reloads a running listener.
  bool Equal(const Tun& other) const;
};

// The written form: the first six keys and `file-descriptor` always, the rest when not zero.
void to_json(nlohmann::json& j, const Tun& t);

// The device defaults applied to whichever record the listener is given.
inline constexpr uint32_t kDefaultMTU = 9000;
inline constexpr uint32_t kDefaultGSOMaxSize = 65536;
inline constexpr int64_t kDefaultTableIndex = 2022;
inline constexpr int64_t kDefaultRuleIndex = 9000;
inline constexpr uint32_t kDefaultInputMark = 8227;
inline constexpr uint32_t kDefaultOutputMark = 8228;
inline constexpr int64_t kDefaultFallbackRuleIndex = 32768;
inline constexpr int64_t kDefaultUDPTimeoutSeconds = 300;
inline constexpr int64_t kDefaultICMPTimeoutSeconds = 10;

struct Range {
  uint32_t Start = 0;
  uint32_t End = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// The single values as one-value ranges, then each "start:end" item; errors carry `context`
// ("parse include_uid_range", ...).
Result<std::vector<Range>> ParseRanges(const std::vector<uint32_t>& singles,
                                       const std::vector<std::string>& items,
                                       std::string_view context);
Result<std::vector<Range>> ParseRanges(const std::vector<uint16_t>& singles,
                                       const std::vector<std::string>& items,
                                       std::string_view context);

// Colon, hyphen or dotted hardware addresses; the first bad item fails with `context`.
Result<std::vector<std::vector<uint8_t>>> ParseHardwareAddrs(const std::vector<std::string>& items,
                                                             std::string_view context);
// One hardware address in the usual notations (6, 8 or 20 bytes).
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);

struct HijackAddr {
  netio::IPAddr Addr;
  uint16_t Port = 0;
  friend bool operator==(const HijackAddr&, const HijackAddr&) = default;
};
// The `dns-hijack` entries: any scheme dropped, the first "any" read as 0.0.0.0, then
// address:port; else "parse dns-hijack url error: ...".
Result<std::vector<HijackAddr>> ParseDNSHijack(const std::vector<std::string>& entries);

}  // namespace zelk::listener::config
