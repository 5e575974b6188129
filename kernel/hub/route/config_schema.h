// The body of PATCH /configs: every key optional, an absent key leaving its setting alone,
// and a value of the wrong JSON type (or a mode, level or stack outside its names) making the
// whole body invalid. The "tun" and "tuic-server" objects overlay the settings that run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/process/process.h"
#include "kernel/config/tun.h"
#include "kernel/config/values.h"
#include "kernel/log/log.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

// An IP address read from its text form.
struct AddressText {
  boost::asio::ip::address Addr;
  Result<void> UnmarshalText(std::string_view text);
};

namespace detail {
// A schema member is present or absent; a member that is optional already stays as it is.
template <class T>
struct Optional {
  using type = std::optional<T>;
};
template <class T>
struct Optional<std::optional<T>> {
  using type = std::optional<T>;
};
template <>
struct Optional<std::optional<std::vector<boost::asio::ip::address>>> {
  using type = std::optional<std::vector<AddressText>>;
};
}  // namespace detail
template <class T>
using SchemaField = typename detail::Optional<T>::type;

// TUN keys a patch may replace, with the member of the TUN settings each one replaces.
#define ZELK_TUN_SCHEMA_FIELDS(X)                                                         \
  X("device", Device)                                                                     \
  X("stack", Stack)                                                                       \
  X("dns-hijack", DNSHijack)                                                              \
  X("auto-route", AutoRoute)                                                              \
  X("auto-detect-interface", AutoDetectInterface)                                         \
  X("mtu", MTU)                                                                           \
  X("gso", GSO)                                                                           \
  X("gso-max-size", GSOMaxSize)                                                           \
  X("inet6-address", Inet6Address)                                                        \
  X("iproute2-table-index", IPRoute2TableIndex)                                           \
  X("iproute2-rule-index", IPRoute2RuleIndex)                                             \
  X("auto-redirect", AutoRedirect)                                                        \
  X("auto-redirect-input-mark", AutoRedirectInputMark)                                    \
  X("auto-redirect-output-mark", AutoRedirectOutputMark)                                  \
  X("auto-redirect-iproute2-fallback-rule-index", AutoRedirectIPRoute2FallbackRuleIndex)  \
  X("loopback-address", LoopbackAddress)                                                  \
  X("strict-route", StrictRoute)                                                          \
  X("route-address", RouteAddress)                                                        \
  X("route-address-set", RouteAddressSet)                                                 \
  X("route-exclude-address", RouteExcludeAddress)                                         \
  X("route-exclude-address-set", RouteExcludeAddressSet)                                  \
  X("include-interface", IncludeInterface)                                                \
  X("exclude-interface", ExcludeInterface)                                                \
  X("include-uid", IncludeUID)                                                            \
  X("include-uid-range", IncludeUIDRange)                                                 \
  X("exclude-uid", ExcludeUID)                                                            \
  X("exclude-uid-range", ExcludeUIDRange)                                                 \
  X("include-android-user", IncludeAndroidUser)                                           \
  X("include-package", IncludePackage)                                                    \
  X("exclude-package", ExcludePackage)                                                    \
  X("include-mac-address", IncludeMACAddress)                                             \
  X("exclude-mac-address", ExcludeMACAddress)                                             \
  X("endpoint-independent-nat", EndpointIndependentNat)                                   \
  X("udp-timeout", UDPTimeout)                                                            \
  X("icmp-timeout", ICMPTimeout)                                                          \
  X("file-descriptor", FileDescriptor)                                                    \
  X("inet4-route-address", Inet4RouteAddress)                                             \
  X("inet6-route-address", Inet6RouteAddress)                                             \
  X("inet4-route-exclude-address", Inet4RouteExcludeAddress)                              \
  X("inet6-route-exclude-address", Inet6RouteExcludeAddress)                              \
  X("recvmsgx", RecvMsgX)                                                                 \
  X("sendmsgx", SendMsgX)                                                                 \
  X("processors-per-channel", ProcessorsPerChannel)

// TUIC server keys a patch may replace.
#define ZELK_TUIC_SCHEMA_FIELDS(X)                            \
  X("listen", Listen)                                         \
  X("token", Token)                                           \
  X("users", Users)                                           \
  X("certificate", Certificate)                               \
  X("private-key", PrivateKey)                                \
  X("congestion-controller", CongestionController)            \
  X("max-idle-time", MaxIdleTime)                             \
  X("authentication-timeout", AuthenticationTimeout)          \
  X("alpn", ALPN)                                             \
  X("max-udp-relay-packet-size", MaxUdpRelayPacketSize)       \
  X("cwnd", CWND)                                             \
  X("bbr-profile", BBRProfile)

#define ZELK_SCHEMA_MEMBER(key, member) SchemaField<decltype(Settings::member)> member;
#define ZELK_SCHEMA_FIELD(key, member) \
  , structure::Field(key, &Self::member, structure::kOmitEmpty)

struct TunSchema {
  using Settings = config::Tun;
  using Self = TunSchema;
  bool Enable = false;  // taken whenever "tun" is present: false when the key is missing
  ZELK_TUN_SCHEMA_FIELDS(ZELK_SCHEMA_MEMBER)

  static constexpr std::string_view kTypeName = "tunSchema";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &Self::Enable, structure::kOmitEmpty)
          ZELK_TUN_SCHEMA_FIELDS(ZELK_SCHEMA_FIELD));
};

struct TuicServerSchema {
  using Settings = config::TuicServer;
  using Self = TuicServerSchema;
  bool Enable = false;
  ZELK_TUIC_SCHEMA_FIELDS(ZELK_SCHEMA_MEMBER)

  static constexpr std::string_view kTypeName = "tuicServerSchema";
  static constexpr auto kFields = structure::Fields(
      structure::Field("enable", &Self::Enable, structure::kOmitEmpty)
          ZELK_TUIC_SCHEMA_FIELDS(ZELK_SCHEMA_FIELD));
};

#undef ZELK_SCHEMA_FIELD
#undef ZELK_SCHEMA_MEMBER

struct ConfigSchema {
  std::optional<int> Port;
  std::optional<int> SocksPort;
  std::optional<int> RedirPort;
  std::optional<int> TProxyPort;
  std::optional<int> MixedPort;
  std::optional<TunSchema> Tun;
  std::optional<TuicServerSchema> TuicServer;
  std::optional<std::string> ShadowSocksConfig;
  std::optional<std::string> VmessConfig;
  std::optional<std::string> TcptunConfig;  // accepted, without effect
  std::optional<std::string> UdptunConfig;  // accepted, without effect
  std::optional<bool> AllowLan;
  std::optional<listener::inbound::PrefixList> SkipAuthPrefixes;
  std::optional<listener::inbound::PrefixList> LanAllowedIPs;
  std::optional<listener::inbound::PrefixList> LanDisAllowedIPs;
  std::optional<std::string> BindAddress;
  std::optional<tunnel::TunnelMode> Mode;
  std::optional<log::LogLevel> LogLevel;
  std::optional<bool> IPv6;
  std::optional<bool> Sniffing;
  std::optional<bool> TcpConcurrent;
  std::optional<process::FindProcessMode> FindProcessMode;
  std::optional<std::string> InterfaceName;
};

// One JSON value from the start of the body (whatever follows it is ignored); any failure is
// the error "Body invalid".
Result<ConfigSchema> DecodeConfigSchema(std::string_view body);

// A copy of the current settings; with a schema object, "enable" from it and every present
// key's value over the copy.
config::Tun pointerOrDefaultTun(const std::optional<TunSchema>& schema, const config::Tun& current);
config::TuicServer pointerOrDefaultTuicServer(const std::optional<TuicServerSchema>& schema,
                                              const config::TuicServer& current);

}  // namespace zelk::route
