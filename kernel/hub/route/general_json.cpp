/*
 * Renders the general settings as the JSON object returned for a configuration request.
 * GeneralJson writes its own keys unconditionally, so clients find empty and zero values too,
 * while the TUIC part leaves out optional settings that are empty. Key order follows the order of
 * the assignments, since the JSON type keeps insertion order.
 */
#include "kernel/hub/route/general_json.h"

#include "kernel/config/document.h"

namespace zelk::route {
namespace {

using config::document::Write;
using Json = nlohmann::ordered_json;

// Converts prefixes to text in their given order; an empty list becomes an empty JSON array, not a
// missing key.
std::vector<std::string> Texts(const std::vector<config::IPPrefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

// "enable" and "listen" are always written, so even an unconfigured server yields an object with
// these two keys.
Json TuicServerJson(const config::TuicServer& t) {
  Json out = Json::object();
  out["enable"] = t.Enable;
  out["listen"] = t.Listen;
  // The rest only when set, like the TUN object's optional keys.
  auto put = [&out](const char* key, const auto& value) {
    // IsEmpty decides per value type, which is why `put` is generic and takes lists, maps, strings
    // and numbers alike.
    if (!config::document::IsEmpty(value)) out[key] = Write(value);
  };
  put("token", t.Token);
  put("users", t.Users);
  put("certificate", t.Certificate);
  put("private-key", t.PrivateKey);
  put("client-auth-type", t.ClientAuthType);
  put("client-auth-cert", t.ClientAuthCert);
  put("ech-key", t.EchKey);
  put("congestion-controller", t.CongestionController);
  put("max-idle-time", t.MaxIdleTime);
  put("authentication-timeout", t.AuthenticationTimeout);
  put("alpn", t.ALPN);
  put("max-udp-relay-packet-size", t.MaxUdpRelayPacketSize);
  put("max-datagram-frame-size", t.MaxDatagramFrameSize);
  put("cwnd", t.CWND);
  put("bbr-profile", t.BBRProfile);
  // Handled outside `put` because this option is a dynamic value: it has to be known as a map
  // before AsMap is used on it.
  if (t.MuxOption.IsMap() && !t.MuxOption.AsMap().empty()) {
    out["mux-option"] = config::document::MapJSON(t.MuxOption.AsMap());
  }
  return out;
}

}  // namespace

Json GeneralJson(const config::General& g) {
  Json out = Json::object();
  out["port"] = g.Port;
  out["socks-port"] = g.SocksPort;
  out["redir-port"] = g.RedirPort;
  out["tproxy-port"] = g.TProxyPort;
  out["mixed-port"] = g.MixedPort;
  // The cast to the base class selects how the object is written: as the raw TUN settings, with
  // that type's keys.
  out["tun"] = Write(static_cast<const config::RawTun&>(g.Tun));
  out["tuic-server"] = TuicServerJson(g.TuicServer);
  out["ss-config"] = g.ShadowSocksConfig;
  out["vmess-config"] = g.VmessConfig;
  out["authentication"] = g.Authentication;
  out["skip-auth-prefixes"] = Texts(g.SkipAuthPrefixes);
  out["lan-allowed-ips"] = Texts(g.LanAllowedIPs);
  out["lan-disallowed-ips"] = Texts(g.LanDisAllowedIPs);
  out["allow-lan"] = g.AllowLan;
  out["bind-address"] = g.BindAddress;
  out["inbound-tfo"] = g.InboundTfo;
  out["inbound-mptcp"] = g.InboundMPTCP;
  // Mode, log level and process mode go out as their text names, not as enum numbers.
  out["mode"] = config::MarshalText(g.Mode);
  out["unified-delay"] = g.UnifiedDelay;
  out["log-level"] = log::MarshalText(g.LogLevel);
  out["ipv6"] = g.IPv6;
  out["interface-name"] = g.Interface;
  out["routing-mark"] = g.RoutingMark;
  // A list made up of pairs that start with a string becomes a JSON object, here a nested one with
  // four keys.
  out["geox-url"] = Json{
      {"geo-ip", g.GeoXUrl.GeoIp}, {"mmdb", g.GeoXUrl.Mmdb}, {"asn", g.GeoXUrl.ASN}, {"geo-site", g.GeoXUrl.GeoSite}};
  out["geo-auto-update"] = g.GeoAutoUpdate;
  out["geo-update-interval"] = g.GeoUpdateInterval;
  out["geodata-mode"] = g.GeodataMode;
  out["geodata-loader"] = g.GeodataLoader;
  out["geosite-matcher"] = g.GeositeMatcher;
  out["tcp-concurrent"] = g.TCPConcurrent;
  out["find-process-mode"] = g.FindProcessMode.String();
  out["sniffing"] = g.Sniffing;
  out["global-ua"] = g.GlobalUA;
  out["etag-support"] = g.ETagSupport;
  out["keep-alive-idle"] = g.KeepAliveIdle;
  out["keep-alive-interval"] = g.KeepAliveInterval;
  out["disable-keep-alive"] = g.DisableKeepAlive;
  return out;
}

}  // namespace zelk::route
