/*
 * Decodes a configuration patch and lays its sections over the running settings. The body goes
 * from JSON to a generic tree, from there through a strict decoder into a raw form, and then field
 * by field into the ConfigSchema handed to the caller. Presence is carried by std::optional the
 * whole way, so an absent key stays distinguishable from a zero or false one. The TUN and TUIC
 * objects are merged later, by separate functions that take the current settings and return a
 * changed copy.
 */
#include "kernel/hub/route/config_schema.h"

#include "kernel/common/structure/value.h"
#include "kernel/hub/route/route_result.h"
#include "kernel/hub/web/http.h"

namespace zelk::route {
namespace {

// The body as the decoder reads it; the texts with names of their own are checked here too,
// so that a bad one fails the whole body.
struct RawConfigSchema {
  std::optional<int> Port, SocksPort, RedirPort, TProxyPort, MixedPort;
  std::optional<TunSchema> Tun;
  std::optional<TuicServerSchema> TuicServer;
  std::optional<std::string> ShadowSocksConfig, VmessConfig, TcptunConfig, UdptunConfig;
  std::optional<bool> AllowLan;
  // Held in the configuration's own prefix form; Prefixes converts them to the listener's form
  // afterwards.
  std::optional<std::vector<config::IPPrefix>> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  std::optional<std::string> BindAddress;
  std::optional<tunnel::TunnelMode> Mode;
  // Kept as text, unlike the two modes, which the decoder reads straight into their types;
  // DecodeConfigSchema parses it with log::ParseLevel.
  std::optional<std::string> LogLevel;
  std::optional<bool> IPv6, Sniffing, TcpConcurrent;
  std::optional<process::FindProcessMode> FindProcessMode;
  std::optional<std::string> InterfaceName;

  using S = RawConfigSchema;
  static constexpr std::string_view kTypeName = "configSchema";
  // A new key needs a member above, an entry here, a member in ConfigSchema and a copy in
  // DecodeConfigSchema. Without that last copy the key would be accepted and then dropped.
  static constexpr auto kFields =
      structure::Fields(structure::Field("port", &S::Port, structure::kOmitEmpty),
                        structure::Field("socks-port", &S::SocksPort, structure::kOmitEmpty),
                        structure::Field("redir-port", &S::RedirPort, structure::kOmitEmpty),
                        structure::Field("tproxy-port", &S::TProxyPort, structure::kOmitEmpty),
                        structure::Field("mixed-port", &S::MixedPort, structure::kOmitEmpty),
                        structure::Field("tun", &S::Tun, structure::kOmitEmpty),
                        structure::Field("tuic-server", &S::TuicServer, structure::kOmitEmpty),
                        structure::Field("ss-config", &S::ShadowSocksConfig, structure::kOmitEmpty),
                        structure::Field("vmess-config", &S::VmessConfig, structure::kOmitEmpty),
                        structure::Field("tcptun-config", &S::TcptunConfig, structure::kOmitEmpty),
                        structure::Field("udptun-config", &S::UdptunConfig, structure::kOmitEmpty),
                        structure::Field("allow-lan", &S::AllowLan, structure::kOmitEmpty),
                        structure::Field("skip-auth-prefixes", &S::SkipAuthPrefixes, structure::kOmitEmpty),
                        structure::Field("lan-allowed-ips", &S::LanAllowedIPs, structure::kOmitEmpty),
                        structure::Field("lan-disallowed-ips", &S::LanDisAllowedIPs, structure::kOmitEmpty),
                        structure::Field("bind-address", &S::BindAddress, structure::kOmitEmpty),
                        structure::Field("mode", &S::Mode, structure::kOmitEmpty),
                        structure::Field("log-level", &S::LogLevel, structure::kOmitEmpty),
                        structure::Field("ipv6", &S::IPv6, structure::kOmitEmpty),
                        structure::Field("sniffing", &S::Sniffing, structure::kOmitEmpty),
                        structure::Field("tcp-concurrent", &S::TcpConcurrent, structure::kOmitEmpty),
                        structure::Field("find-process-mode", &S::FindProcessMode, structure::kOmitEmpty),
                        structure::Field("interface-name", &S::InterfaceName, structure::kOmitEmpty));
};

// An absent list stays absent, while a present but empty one becomes an empty list, so a caller
// can tell "leave alone" from "clear".
std::optional<listener::inbound::PrefixList> Prefixes(const std::optional<std::vector<config::IPPrefix>>& in) {
  if (!in) return std::nullopt;
  listener::inbound::PrefixList out;
  out.reserve(in->size());
  for (const auto& p : *in) out.push_back({p.Addr, p.Bits});
  return out;
}

// Every failure in DecodeConfigSchema ends in this one error; the detail of the inner error is
// dropped.
Error BodyInvalid() { return Error(web::ErrBadRequest().Message); }

// Strict: a number is no text and a text no number, unlike the document decoders.
const structure::Decoder& SchemaDecoder() {
  // Built on the first call and shared by later ones; the language makes that initialization
  // thread-safe.
  static const structure::Decoder decoder(structure::DecoderSettings{});
  return decoder;
}

// For settings that are plain values: an absent value leaves the target untouched.
template <class T>
void Overlay(T& target, const std::optional<T>& value) {
  if (value) target = *value;
}
// For settings that are optional themselves. SchemaField does not wrap those twice, so both
// arguments are std::optional<U>; the overload above would have to deduce T as std::optional<U>
// and as U at once, and would not match.
template <class T>
void Overlay(std::optional<T>& target, const std::optional<T>& value) {
  if (value) target = value;
}

}  // namespace

Result<void> AddressText::UnmarshalText(std::string_view text) {
  boost::system::error_code ec;
  // The error_code form reports bad text without throwing. Addr is assigned only after the check,
  // so a failed parse such as "1.2.3" keeps the earlier address.
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return Failf("ParseAddr(\"{}\"): {}", text, ec.message());
  Addr = addr;
  return {};
}

Result<ConfigSchema> DecodeConfigSchema(std::string_view body) {
  auto json = web::DecodeJSON(body);
  // A literal null passes like an object; an array, number, text or boolean is refused. The parse
  // result is tested first because the other checks dereference it.
  if (!json || (!json->is_object() && !json->is_null())) return Fail(BodyInvalid());
  auto tree = structure::FromJson(*json);
  if (!tree) return Fail(BodyInvalid());
  RawConfigSchema raw;
  // Decoding goes into a local, so a body that fails halfway never gives the caller a partly
  // filled schema.
  if (!SchemaDecoder().Decode(*tree, &raw)) return Fail(BodyInvalid());

  ConfigSchema out;
  if (raw.LogLevel) {
    // A level outside the known names fails the whole body, even when the other keys are good.
    auto level = log::ParseLevel(*raw.LogLevel);
    if (!level) return Fail(BodyInvalid());
    out.LogLevel = *level;
  }
  out.Port = raw.Port;
  out.SocksPort = raw.SocksPort;
  out.RedirPort = raw.RedirPort;
  out.TProxyPort = raw.TProxyPort;
  out.MixedPort = raw.MixedPort;
  out.Tun = std::move(raw.Tun);
  out.TuicServer = std::move(raw.TuicServer);
  out.ShadowSocksConfig = std::move(raw.ShadowSocksConfig);
  out.VmessConfig = std::move(raw.VmessConfig);
  out.TcptunConfig = std::move(raw.TcptunConfig);
  out.UdptunConfig = std::move(raw.UdptunConfig);
  out.AllowLan = raw.AllowLan;
  out.SkipAuthPrefixes = Prefixes(raw.SkipAuthPrefixes);
  out.LanAllowedIPs = Prefixes(raw.LanAllowedIPs);
  out.LanDisAllowedIPs = Prefixes(raw.LanDisAllowedIPs);
  out.BindAddress = std::move(raw.BindAddress);
  out.Mode = raw.Mode;
  out.IPv6 = raw.IPv6;
  out.Sniffing = raw.Sniffing;
  out.TcpConcurrent = raw.TcpConcurrent;
  out.FindProcessMode = raw.FindProcessMode;
  out.InterfaceName = std::move(raw.InterfaceName);
  return out;
}

// A copy of the settings; with a schema, its "enable" and every present key over the copy.
template <class Settings, class Schema, class Keys>
Settings Overlaid(const std::optional<Schema>& schema, const Settings& current, Keys keys) {
  Settings out = current;
  if (!schema) return out;
  // Assigned without a presence check: Enable is a plain bool that starts as false, so an object
  // that holds only "listen" also switches the server off.
  out.Enable = schema->Enable;
  keys(out, *schema);
  return out;
}

// Expands against variables named out and schema at the place of use, so the code around it must
// provide those names. The key text is unused here.
#define ZELK_SCHEMA_OVERLAY(key, member) Overlay(out.member, schema.member);

config::Tun pointerOrDefaultTun(const std::optional<TunSchema>& schema, const config::Tun& current) {
  config::Tun out = current;
  if (!schema) return out;
  // The callback unwraps AddressText, so that the settings receive the bare address.
  listener::config::OverlayTunFields(*schema, out, [](const AddressText& from, auto& to) { to = from.Addr; });
  // Set after the overlay so that it has the last word: a tun object without "enable" gives false,
  // whatever the current setting was.
  out.Enable = schema->Enable.value_or(false);
  return out;
}

config::TuicServer pointerOrDefaultTuicServer(const std::optional<TuicServerSchema>& schema,
                                              const config::TuicServer& current) {
  // The inner schema parameter hides the outer optional and is the object itself. The field list
  // then becomes one call per key, for example Overlay(out.CWND, schema.CWND) for "cwnd".
  return Overlaid(schema, current, [](config::TuicServer& out, const TuicServerSchema& schema) {
    ZELK_TUIC_SCHEMA_FIELDS(ZELK_SCHEMA_OVERLAY)
  });
}

#undef ZELK_SCHEMA_OVERLAY

}  // namespace zelk::route
