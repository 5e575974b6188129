/*
 * Turns the JSON of a settings update into optionals, then writes the present ones into the
 * applied configuration and the live kernel state. Decoding ends before any setting is written, so
 * one bad value rejects the whole update. General settings, authentication, control address and
 * geo updater have separate functions, and a caller must run each one whose fields it wants
 * applied. Those that take a configuration change it in place without a lock of their own, so the
 * caller has to keep other users of it out.
 */
#include "core/common/live_update.h"

#include "core/method/arguments.h"
#include "kernel/adapter/proxy.h"
#include "kernel/component/auth/auth.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/updater/updater.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inbound/ipfilter.h"

namespace zelk::core {
namespace {

using Json = nlohmann::ordered_json;

Error fieldError(const std::string& field, const Error& err) { return Errorf("{}: {}", field, err.Message()); }

// Decodes a present, non-null value with the method arguments' scalar rules.
template <class T>
Result<void> scalar(const Json& v, const std::string& field, std::optional<T>& out) {
  // Null counts as absent: success, with `out` left unset.
  if (v.is_null()) return {};
  T value{};
  if (auto r = DecodeInto(v, value); !r) return Fail(fieldError(field, r.error()));
  out = std::move(value);
  return {};
}

// Null leaves `out` unset, while an empty array gives a present, empty list that later replaces
// the stored one. The list is built aside, so a bad item leaves `out` as it was.
Result<void> texts(const Json& v, const std::string& field, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into field {} of type []string", v.type_name(), field));
  }
  std::vector<std::string> list;
  for (const auto& item : v) {
    std::string text;
    if (auto r = DecodeInto(item, text); !r) return Fail(fieldError(field, r.error()));
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

// A text decoded by the enumeration's own parser, whose error text stands as it is.
template <class T, class Parse>
Result<void> enumeration(const Json& v, const std::string& field, std::optional<T>& out, Parse parse) {
  std::optional<std::string> text;
  // Leaves with the type error, or with success when the value was null and there is no text to
  // parse.
  if (auto r = scalar(v, field, text); !r || !text) return r;
  T value{};
  if (auto r = parse(value, *text); !r) return r;
  out = value;
  return {};
}

// The caller has already passed over null, so anything but an object is an error here. Unknown
// keys match no branch and leave `r` a success.
Result<TunUpdate> decodeTun(const Json& v) {
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into field UpdateParams.tun of type tunSchema", v.type_name()));
  }
  TunUpdate tun;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const Json& value = it.value();
    const std::string field = "tunSchema." + k;
    Result<void> r;
    if (k == "enable") {
      // TunUpdate.enable is a plain bool, so null ends as off, just like an absent key.
      std::optional<bool> enable;
      r = scalar(value, field, enable);
      if (enable) tun.enable = *enable;
    } else if (k == "device") {
      r = scalar(value, field, tun.device);
    } else if (k == "stack") {
      r = enumeration(value, field, tun.stack,
                      [](api::TUNStack& s, std::string_view t) { return api::UnmarshalText(s, t); });
    } else if (k == "dns-hijack") {
      r = texts(value, field, tun.dnsHijack);
    } else if (k == "auto-route") {
      r = scalar(value, field, tun.autoRoute);
    } else if (k == "route-address") {
      std::optional<std::vector<std::string>> list;
      r = texts(value, field, list);
      if (r && list) {
        std::vector<config::IPPrefix> prefixes;
        for (const auto& text : *list) {
          auto prefix = config::IPPrefix::Parse(text);
          if (!prefix) return Fail(prefix.error());
          prefixes.push_back(*prefix);
        }
        tun.routeAddress = std::move(prefixes);
      }
    }
    if (!r) return Fail(r.error());
  }
  return tun;
}

}  // namespace

// Hands each present value to the helper for its type and stops at the first failure. A new
// setting needs a branch here as well as a field, since an unknown key is passed over in silence.
Result<LiveUpdate> DecodeLiveUpdate(const Json& fields) {
  LiveUpdate u;
  if (fields.is_null()) return u;
  if (!fields.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type UpdateParams", fields.type_name()));
  }
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    const std::string field = "UpdateParams." + k;
    Result<void> r;
    if (k == "tun") {
      // decodeTun would refuse null, and an empty TunUpdate in its place would switch tun off.
      if (v.is_null()) continue;
      auto tun = decodeTun(v);
      if (!tun) return Fail(tun.error());
      u.tun = std::move(*tun);
    } else if (k == "allow-lan") {
      r = scalar(v, field, u.allowLan);
    } else if (k == "mixed-port") {
      r = scalar(v, field, u.mixedPort);
    } else if (k == "find-process-mode") {
      r = enumeration(v, field, u.findProcessMode,
                      [](process::FindProcessMode& m, std::string_view t) { return m.Set(t); });
    } else if (k == "mode") {
      r = enumeration(v, field, u.mode,
                      [](config::TunnelMode& m, std::string_view t) { return config::UnmarshalText(m, t); });
    } else if (k == "log-level") {
      r = enumeration(v, field, u.logLevel,
                      [](log::LogLevel& l, std::string_view t) { return log::UnmarshalText(t, l); });
    } else if (k == "ipv6") {
      r = scalar(v, field, u.ipv6);
    } else if (k == "sniffing") {
      r = scalar(v, field, u.sniffing);
    } else if (k == "tcp-concurrent") {
      r = scalar(v, field, u.tcpConcurrent);
    } else if (k == "external-controller") {
      r = scalar(v, field, u.externalController);
    } else if (k == "secret") {
      r = scalar(v, field, u.secret);
    } else if (k == "interface-name") {
      r = scalar(v, field, u.interfaceName);
    } else if (k == "unified-delay") {
      r = scalar(v, field, u.unifiedDelay);
    } else if (k == "authentication") {
      r = texts(v, field, u.authentication);
    } else if (k == "geo-auto-update") {
      r = scalar(v, field, u.geoAutoUpdate);
    } else if (k == "geo-update-interval") {
      r = scalar(v, field, u.geoUpdateInterval);
    }
    if (!r) return Fail(r.error());
  }
  return u;
}

Result<void> DecodeInto(const Json& fields, LiveUpdate& out) {
  auto u = DecodeLiveUpdate(fields);
  if (!u) return Fail(u.error());
  out = std::move(*u);
  return {};
}

// Needs cfg.General to be set. The authentication, control address, secret and geo fields of `u`
// are not read here; applyAuthentication, updateControlAddress and syncGeoUpdater take those
// values.
void applyGeneralUpdate(config::Config& cfg, tunnel::Tunnel& tunnel, const LiveUpdate& u) {
  config::General& g = *cfg.General;
  // The mixed port, allow-lan and, at the end, tun are only stored in the configuration; listeners
  // must be re-created from it to take them up.
  if (u.mixedPort) g.MixedPort = *u.mixedPort;
  if (u.allowLan) g.AllowLan = *u.allowLan;
  if (u.sniffing) {
    g.Sniffing = *u.sniffing;
    tunnel.SetSniffing(*u.sniffing);
  }
  if (u.findProcessMode) {
    g.FindProcessMode = *u.findProcessMode;
    tunnel.SetFindProcessMode(*u.findProcessMode);
  }
  if (u.tcpConcurrent) {
    g.TCPConcurrent = *u.tcpConcurrent;
    dialer::SetTcpConcurrent(*u.tcpConcurrent);
  }
  if (u.interfaceName) {
    g.Interface = *u.interfaceName;
    dialer::GlobalInterfaceName.Store(*u.interfaceName);
  }
  if (u.unifiedDelay) {
    g.UnifiedDelay = *u.unifiedDelay;
    adapter::UnifiedDelay.Store(*u.unifiedDelay);
  }
  if (u.mode) {
    g.Mode = *u.mode;
    // The cast goes by number, so both enumerations must number their modes alike.
    tunnel.SetMode(static_cast<tunnel::TunnelMode>(static_cast<int32_t>(*u.mode)));
  }
  if (u.logLevel) {
    g.LogLevel = *u.logLevel;
    log::SetLevel(*u.logLevel);
  }
  if (u.ipv6) {
    g.IPv6 = *u.ipv6;
    // The live flag has the opposite sense: "ipv6": false stores true.
    resolver::DisableIPv6.Store(!*u.ipv6);
  }
  if (u.tun) {
    config::Tun& tun = g.Tun;
    // Not optional, so {"tun": {"stack": "System"}} also turns tun off; a sender must repeat
    // "enable": true to keep it on.
    tun.Enable = u.tun->enable;
    if (u.tun->device) tun.Device = *u.tun->device;
    if (u.tun->stack) tun.Stack = *u.tun->stack;
    if (u.tun->dnsHijack) tun.DNSHijack = *u.tun->dnsHijack;
    if (u.tun->autoRoute) tun.AutoRoute = *u.tun->autoRoute;
    if (u.tun->routeAddress) tun.RouteAddress = *u.tun->routeAddress;
  }
}

// The entries are stored as given, while the users come from those that parse: "alice:s3:cret" and
// "nocolon" make two entries but one user.
void applyAuthentication(config::Config& cfg, const std::vector<std::string>& entries) {
  cfg.General->Authentication = entries;
  cfg.Users = config::parseAuthentication(entries);
  if (cfg.Users.empty()) {
    // Returning here leaves the skip prefixes alone, in the configuration and in the listeners.
    listener::auth::Default()->SetAuthenticator(nullptr);
    return;
  }
  std::vector<auth::AuthUser> users;
  users.reserve(cfg.Users.size());
  for (const auto& u : cfg.Users) users.push_back({u.User, u.Pass});
  listener::auth::Default()->SetAuthenticator(auth::NewAuthenticator(users));
  // Emptied in both places, so that the configuration and the live list agree.
  cfg.General->SkipAuthPrefixes.clear();
  listener::inbound::SetSkipAuthPrefixes({});
}

// An unset optional keeps the stored value, whereas an empty string is a value and replaces a
// non-empty one. Address and secret are compared separately, so both are stored even when the
// first has already set `changed`.
bool updateControlAddress(config::Config& cfg, const std::optional<std::string>& address,
                          const std::optional<std::string>& secret) {
  bool changed = false;
  if (address && *address != cfg.Controller->ExternalController) {
    cfg.Controller->ExternalController = *address;
    changed = true;
  }
  if (secret && *secret != cfg.Controller->Secret) {
    cfg.Controller->Secret = *secret;
    changed = true;
  }
  return changed;
}

// Needs cfg.Controller; General and TLS may be null, which gives no debug mode and leaves the
// certificate fields at their defaults.
route::Config routeConfig(const config::Config& cfg) {
  const config::Controller& c = *cfg.Controller;
  route::Config out;
  out.Addr = c.ExternalController;
  out.TLSAddr = c.ExternalControllerTLS;
  out.UnixAddr = c.ExternalControllerUnix;
  out.PipeAddr = c.ExternalControllerPipe;
  out.RoutingMark = static_cast<int32_t>(c.ExternalControllerRoutingMark);
  out.Secret = c.Secret;
  out.DohServer = c.ExternalDohServer;
  out.IsDebug = cfg.General && cfg.General->LogLevel == log::LogLevel::Debug;
  out.Cors = {c.Cors.AllowOrigins, c.Cors.AllowPrivateNetwork};
  if (cfg.TLS) {
    out.Certificate = cfg.TLS->Certificate;
    out.PrivateKey = cfg.TLS->PrivateKey;
    out.ClientAuthType = cfg.TLS->ClientAuthType;
    out.ClientAuthCert = cfg.TLS->ClientAuthCert;
    out.EchKey = cfg.TLS->EchKey;
  }
  return out;
}

// Compares with the updater's own live settings, so repeating a call with the same values reports
// no change.
bool syncGeoUpdater(std::optional<bool> autoUpdate, std::optional<int64_t> intervalHours,
                    const std::function<void()>& reconcile) {
  bool changed = false;
  if (autoUpdate && *autoUpdate != updater::GeoAutoUpdate()) {
    updater::SetGeoAutoUpdate(*autoUpdate);
    changed = true;
  }
  if (intervalHours && *intervalHours != updater::GeoUpdateInterval()) {
    updater::SetGeoUpdateInterval(*intervalHours);
    changed = true;
  }
  // Runs once, after both values are stored, so it sees the new pair: going from off and 24 to on
  // and 12 reconciles a single time.
  if (changed && reconcile) reconcile();
  return changed;
}

}  // namespace zelk::core
