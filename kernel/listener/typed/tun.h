// The typed TUN inbound "tun": a TUN listener of its own beside (or instead of) the one of
// the `tun` section, its flows named by the entry. `listen`, `port` and `routing-mark` play
// no part; the zero values take the listener's defaults.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/component/iface/iface.h"
#include "kernel/api/enums.h"
#include "kernel/api/listener.h"
#include "kernel/listener/config/tun.h"
#include "kernel/listener/typed/option.h"

namespace zelk::listener::typed {

// "address/length", kept as written.
struct PrefixText {
  static constexpr std::string_view kTypeName = "Prefix";
  iface::Prefix Value;
  Result<void> UnmarshalText(std::string_view text);
  friend bool operator==(const PrefixText&, const PrefixText&) = default;
};

struct IPText {
  static constexpr std::string_view kTypeName = "Addr";
  netio::IPAddr Value;
  Result<void> UnmarshalText(std::string_view text);
  friend bool operator==(const IPText&, const IPText&) = default;
};

// The keys of the `tun` section but `enable`, plus `inet4-address`; lists compare in written
// order, so reordering one restarts the inbound.
struct TunOption : BaseOption {
  std::string Device;
  api::TUNStack Stack;
  std::vector<std::string> DNSHijack;
  bool AutoRoute = false;
  bool AutoDetectInterface = false;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<PrefixText> Inet4Address;
  std::vector<PrefixText> Inet6Address;
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<IPText> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<PrefixText> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<PrefixText> RouteExcludeAddress;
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
  int64_t UDPTimeout = 0;
  int64_t ICMPTimeout = 0;
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<PrefixText> Inet4RouteAddress;
  std::vector<PrefixText> Inet6RouteAddress;
  std::vector<PrefixText> Inet4RouteExcludeAddress;
  std::vector<PrefixText> Inet6RouteExcludeAddress;
  bool RecvMsgX = false;
  bool SendMsgX = false;
  int64_t ProcessorsPerChannel = 0;

  // Enable set, every other field copied.
  listener::config::Tun Build() const;

  static constexpr std::string_view kTypeName = "TunOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BaseOption>(),
      structure::Field("device", &TunOption::Device, structure::kOmitEmpty),
      structure::Field("stack", &TunOption::Stack, structure::kOmitEmpty),
      structure::Field("dns-hijack", &TunOption::DNSHijack, structure::kOmitEmpty),
      structure::Field("auto-route", &TunOption::AutoRoute, structure::kOmitEmpty),
      structure::Field("auto-detect-interface", &TunOption::AutoDetectInterface, structure::kOmitEmpty),
      structure::Field("mtu", &TunOption::MTU, structure::kOmitEmpty),
      structure::Field("gso", &TunOption::GSO, structure::kOmitEmpty),
      structure::Field("gso-max-size", &TunOption::GSOMaxSize, structure::kOmitEmpty),
      structure::Field("inet4-address", &TunOption::Inet4Address, structure::kOmitEmpty),
      structure::Field("inet6-address", &TunOption::Inet6Address, structure::kOmitEmpty),
      structure::Field("iproute2-table-index", &TunOption::IPRoute2TableIndex, structure::kOmitEmpty),
      structure::Field("iproute2-rule-index", &TunOption::IPRoute2RuleIndex, structure::kOmitEmpty),
      structure::Field("auto-redirect", &TunOption::AutoRedirect, structure::kOmitEmpty),
      structure::Field("auto-redirect-input-mark", &TunOption::AutoRedirectInputMark, structure::kOmitEmpty),
      structure::Field("auto-redirect-output-mark", &TunOption::AutoRedirectOutputMark, structure::kOmitEmpty),
      structure::Field("auto-redirect-iproute2-fallback-rule-index", &TunOption::AutoRedirectIPRoute2FallbackRuleIndex, structure::kOmitEmpty),
      structure::Field("loopback-address", &TunOption::LoopbackAddress, structure::kOmitEmpty),
      structure::Field("strict-route", &TunOption::StrictRoute, structure::kOmitEmpty),
      structure::Field("route-address", &TunOption::RouteAddress, structure::kOmitEmpty),
      structure::Field("route-address-set", &TunOption::RouteAddressSet, structure::kOmitEmpty),
      structure::Field("route-exclude-address", &TunOption::RouteExcludeAddress, structure::kOmitEmpty),
      structure::Field("route-exclude-address-set", &TunOption::RouteExcludeAddressSet, structure::kOmitEmpty),
      structure::Field("include-interface", &TunOption::IncludeInterface, structure::kOmitEmpty),
      structure::Field("exclude-interface", &TunOption::ExcludeInterface, structure::kOmitEmpty),
      structure::Field("include-uid", &TunOption::IncludeUID, structure::kOmitEmpty),
      structure::Field("include-uid-range", &TunOption::IncludeUIDRange, structure::kOmitEmpty),
      structure::Field("exclude-uid", &TunOption::ExcludeUID, structure::kOmitEmpty),
      structure::Field("exclude-uid-range", &TunOption::ExcludeUIDRange, structure::kOmitEmpty),
      structure::Field("exclude-src-port", &TunOption::ExcludeSrcPort, structure::kOmitEmpty),
      structure::Field("exclude-src-port-range", &TunOption::ExcludeSrcPortRange, structure::kOmitEmpty),
      structure::Field("exclude-dst-port", &TunOption::ExcludeDstPort, structure::kOmitEmpty),
      structure::Field("exclude-dst-port-range", &TunOption::ExcludeDstPortRange, structure::kOmitEmpty),
      structure::Field("include-android-user", &TunOption::IncludeAndroidUser, structure::kOmitEmpty),
      structure::Field("include-package", &TunOption::IncludePackage, structure::kOmitEmpty),
      structure::Field("exclude-package", &TunOption::ExcludePackage, structure::kOmitEmpty),
      structure::Field("include-mac-address", &TunOption::IncludeMACAddress, structure::kOmitEmpty),
      structure::Field("exclude-mac-address", &TunOption::ExcludeMACAddress, structure::kOmitEmpty),
      structure::Field("endpoint-independent-nat", &TunOption::EndpointIndependentNat, structure::kOmitEmpty),
      structure::Field("udp-timeout", &TunOption::UDPTimeout, structure::kOmitEmpty),
      structure::Field("icmp-timeout", &TunOption::ICMPTimeout, structure::kOmitEmpty),
      structure::Field("disable-icmp-forwarding", &TunOption::DisableICMPForwarding, structure::kOmitEmpty),
      structure::Field("file-descriptor", &TunOption::FileDescriptor, structure::kOmitEmpty),
      structure::Field("inet4-route-address", &TunOption::Inet4RouteAddress, structure::kOmitEmpty),
      structure::Field("inet6-route-address", &TunOption::Inet6RouteAddress, structure::kOmitEmpty),
      structure::Field("inet4-route-exclude-address", &TunOption::Inet4RouteExcludeAddress, structure::kOmitEmpty),
      structure::Field("inet6-route-exclude-address", &TunOption::Inet6RouteExcludeAddress, structure::kOmitEmpty),
      structure::Field("recvmsgx", &TunOption::RecvMsgX, structure::kOmitEmpty),
      structure::Field("sendmsgx", &TunOption::SendMsgX, structure::kOmitEmpty),
      structure::Field("processors-per-channel", &TunOption::ProcessorsPerChannel, structure::kOmitEmpty));
  friend bool operator==(const TunOption&, const TunOption&) = default;
};

Result<std::shared_ptr<api::InboundListener>> NewTun(TunOption option);

}  // namespace zelk::listener::typed
