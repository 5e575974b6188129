// The body of PATCH /configs: every key optional, an absent key leaving its setting alone,
// and a value of the wrong JSON type (or a mode, level or stack outside its names) making the
// whole body invalid. The "tun" and "tuic-server" objects overlay the settings that run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/component/process/process.h"
#include "kernel/config/tun.h"
#include "kernel/config/values.h"
#include "kernel/listener/config/tun_fields.h"
#include "kernel/listener/inbound/ipfilter.h"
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
}  // namespace detail
template <class T>
using SchemaField = typename detail::Optional<T>::type;

// TUIC server keys a patch may replace.
#define ZELK_TUIC_SCHEMA_FIELDS(X)                      \
  X("listen", Listen)                                   \
  X("token", Token)                                     \
  X("users", Users)                                     \
  X("certificate", Certificate)                         \
  X("private-key", PrivateKey)                          \
  X("congestion-controller", CongestionController)      \
  X("max-idle-time", MaxIdleTime)                       \
  X("authentication-timeout", AuthenticationTimeout)    \
  X("alpn", ALPN)                                       \
  X("max-udp-relay-packet-size", MaxUdpRelayPacketSize) \
  X("cwnd", CWND)                                       \
  X("bbr-profile", BBRProfile)

#define ZELK_SCHEMA_MEMBER(key, member) SchemaField<decltype(Settings::member)> member;
#define ZELK_SCHEMA_FIELD(key, member) , structure::Field(key, &Self::member, structure::kOmitEmpty)

// The TUN keys of a patch: the settings' keys, each one optional. The keys a patch does not
// replace (the port exclusions and disable-icmp-forwarding) take any value and drop it.
struct TunPatchForm : listener::config::TunPlainForm {
  template <class T>
  using Value = std::optional<T>;
  template <class T>
  using List = std::optional<std::vector<T>>;
  using Prefix = config::IPPrefix;
  using Address = AddressText;
  using Switch = std::optional<bool>;  // "enable" is false when the key is missing
  template <class T>
  using Patched = structure::Value;
  static constexpr unsigned kFixedKeyFlags = structure::kOmitEmpty;
  static constexpr std::string_view kTypeName = "tunSchema";
};
using TunSchema = listener::config::TunFields<TunPatchForm>;

struct TuicServerSchema {
  using Settings = config::TuicServer;
  using Self = TuicServerSchema;
  bool Enable = false;
  ZELK_TUIC_SCHEMA_FIELDS(ZELK_SCHEMA_MEMBER)

  static constexpr std::string_view kTypeName = "tuicServerSchema";
  static constexpr auto kFields = structure::Fields(structure::Field("enable", &Self::Enable, structure::kOmitEmpty)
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
