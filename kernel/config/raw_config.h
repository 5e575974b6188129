// The kernel configuration document as read: the raw record RawConfig and its sections, every key
// with its default, the reader of a document over those defaults, and the JSON form that the
// core's getConfig methods answer with.
//
// Lists and maps that the document may leave out entirely are optional: absent (null in JSON) is
// not the same as present and empty. Lists keep document order; name-server policies are ordered
// maps; the other maps are keyed by text and written in key order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"
#include "kernel/common/orderedmap/orderedmap.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/common/structure/value.h"
#include "kernel/component/process/process.h"
#include "kernel/config/values.h"
#include "kernel/listener/config/tun_fields.h"

namespace zelk::config {

template <class T>
using List = std::optional<std::vector<T>>;
template <class V>
using Dict = std::optional<std::map<std::string, V>>;
using TextList = List<std::string>;
// A free-form mapping of the document, kept as read for the option decoder of its consumer.
using Mapping = structure::Map;
// Domain pattern to name-server text or list, in document order.
using PolicyMap = std::optional<orderedmap::OrderedMap<std::string, structure::Value>>;

using structure::Field;
using structure::Fields;
using structure::kOmitEmpty;

// One port-forward entry: a mapping of these keys, or one text "network,address,target[,proxy]"
// whose network is tcp, udp or tcp/udp and whose address and target are host:port.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  Result<void> UnmarshalValue(const structure::Value& v);
  // The text form; "invalid tunnel config %s", "invalid tunnel network %s" and "invalid tunnel
  // target or address %s" on failure.
  static Result<Tunnel> ParseText(std::string_view text);

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
  static constexpr std::string_view kTypeName = "Tunnel";
  static constexpr auto kFields = Fields(Field("network", &Tunnel::Network), Field("address", &Tunnel::Address),
                                         Field("target", &Tunnel::Target), Field("proxy", &Tunnel::Proxy, kOmitEmpty));
};

struct RawCors {
  TextList AllowOrigins;
  bool AllowPrivateNetwork = true;

  static constexpr std::string_view kTypeName = "RawCors";
  static constexpr auto kFields = Fields(Field("allow-origins", &RawCors::AllowOrigins),
                                         Field("allow-private-network", &RawCors::AllowPrivateNetwork));
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  TextList IPCIDR;
  TextList Domain;
  TextList GeoSite;

  static constexpr std::string_view kTypeName = "RawFallbackFilter";
  static constexpr auto kFields =
      Fields(Field("geoip", &RawFallbackFilter::GeoIP), Field("geoip-code", &RawFallbackFilter::GeoIPCode),
             Field("ipcidr", &RawFallbackFilter::IPCIDR), Field("domain", &RawFallbackFilter::Domain),
             Field("geosite", &RawFallbackFilter::GeoSite));
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint64_t IPv6Timeout = 100;
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  TextList NameServer;
  TextList Fallback;
  RawFallbackFilter FallbackFilter;
  bool FallbackLazyQuery = false;
  std::string Listen;
  std::int64_t ListenRoutingMark = 0;
  api::DNSMode EnhancedMode = api::DNSMode::RedirHost;
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  TextList FakeIPFilter;
  api::FilterMode FakeIPFilterMode = api::FilterMode::BlackList;
  std::int64_t FakeIPTTL = 1;
  TextList DefaultNameserver;
  std::string CacheAlgorithm;
  std::int64_t CacheMaxSize = 0;
  PolicyMap NameServerPolicy;
  TextList ProxyServerNameserver;
  PolicyMap ProxyServerNameserverPolicy;
  TextList DirectNameServer;
  bool DirectNameServerFollowPolicy = false;

  static constexpr std::string_view kTypeName = "RawDNS";
  static constexpr auto kFields = Fields(
      Field("enable", &RawDNS::Enable), Field("prefer-h3", &RawDNS::PreferH3), Field("ipv6", &RawDNS::IPv6),
      Field("ipv6-timeout", &RawDNS::IPv6Timeout), Field("use-hosts", &RawDNS::UseHosts),
      Field("use-system-hosts", &RawDNS::UseSystemHosts), Field("respect-rules", &RawDNS::RespectRules),
      Field("nameserver", &RawDNS::NameServer), Field("fallback", &RawDNS::Fallback),
      Field("fallback-filter", &RawDNS::FallbackFilter), Field("fallback-lazy-query", &RawDNS::FallbackLazyQuery),
      Field("listen", &RawDNS::Listen), Field("listen-routing-mark", &RawDNS::ListenRoutingMark),
      Field("enhanced-mode", &RawDNS::EnhancedMode), Field("fake-ip-range", &RawDNS::FakeIPRange),
      Field("fake-ip-range6", &RawDNS::FakeIPRange6), Field("fake-ip-filter", &RawDNS::FakeIPFilter),
      Field("fake-ip-filter-mode", &RawDNS::FakeIPFilterMode), Field("fake-ip-ttl", &RawDNS::FakeIPTTL),
      Field("default-nameserver", &RawDNS::DefaultNameserver), Field("cache-algorithm", &RawDNS::CacheAlgorithm),
      Field("cache-max-size", &RawDNS::CacheMaxSize), Field("nameserver-policy", &RawDNS::NameServerPolicy),
      Field("proxy-server-nameserver", &RawDNS::ProxyServerNameserver),
      Field("proxy-server-nameserver-policy", &RawDNS::ProxyServerNameserverPolicy),
      Field("direct-nameserver", &RawDNS::DirectNameServer),
      Field("direct-nameserver-follow-policy", &RawDNS::DirectNameServerFollowPolicy));
};

struct RawNTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 123;
  std::int64_t Interval = 30;
  std::string DialerProxy;
  bool WriteToSystem = false;

  static constexpr std::string_view kTypeName = "RawNTP";
  static constexpr auto kFields =
      Fields(Field("enable", &RawNTP::Enable), Field("server", &RawNTP::Server), Field("port", &RawNTP::Port),
             Field("interval", &RawNTP::Interval), Field("dialer-proxy", &RawNTP::DialerProxy),
             Field("write-to-system", &RawNTP::WriteToSystem));
};

// The document's form of the TUN keys: lists that may be absent, prefixes and addresses as
// written, and the document's defaults. The keys are the listener's (listener/config/tun_fields.h).
struct TunDocumentForm : listener::config::TunPlainForm {
  template <class T>
  using List = config::List<T>;
  using Prefix = IPPrefix;
  using Address = boost::asio::ip::address;
  static constexpr bool kDocumentDefaults = true;
  static constexpr std::string_view kTypeName = "RawTun";
};
using RawTun = listener::config::TunFields<TunDocumentForm>;

// kOmitEmpty here: left out of the JSON form when zero or empty.
struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  TextList Token;
  Dict<std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 15000;
  std::int64_t AuthenticationTimeout = 1000;
  TextList ALPN;
  std::int64_t MaxUdpRelayPacketSize = 1500;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t CWND = 0;
  std::string BBRProfile;

  static constexpr std::string_view kTypeName = "RawTuicServer";
  static constexpr auto kFields = Fields(
      Field("enable", &RawTuicServer::Enable), Field("listen", &RawTuicServer::Listen),
      Field("token", &RawTuicServer::Token), Field("users", &RawTuicServer::Users, kOmitEmpty),
      Field("certificate", &RawTuicServer::Certificate), Field("private-key", &RawTuicServer::PrivateKey),
      Field("client-auth-type", &RawTuicServer::ClientAuthType, kOmitEmpty),
      Field("client-auth-cert", &RawTuicServer::ClientAuthCert, kOmitEmpty),
      Field("ech-key", &RawTuicServer::EchKey, kOmitEmpty),
      Field("congestion-controller", &RawTuicServer::CongestionController, kOmitEmpty),
      Field("max-idle-time", &RawTuicServer::MaxIdleTime, kOmitEmpty),
      Field("authentication-timeout", &RawTuicServer::AuthenticationTimeout, kOmitEmpty),
      Field("alpn", &RawTuicServer::ALPN, kOmitEmpty),
      Field("max-udp-relay-packet-size", &RawTuicServer::MaxUdpRelayPacketSize, kOmitEmpty),
      Field("max-datagram-frame-size", &RawTuicServer::MaxDatagramFrameSize, kOmitEmpty),
      Field("cwnd", &RawTuicServer::CWND, kOmitEmpty), Field("bbr-profile", &RawTuicServer::BBRProfile, kOmitEmpty));
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  TextList Bypass;
  bool DnsRedirect = true;

  static constexpr std::string_view kTypeName = "RawIPTables";
  static constexpr auto kFields =
      Fields(Field("enable", &RawIPTables::Enable), Field("inbound-interface", &RawIPTables::InboundInterface),
             Field("bypass", &RawIPTables::Bypass), Field("dns-redirect", &RawIPTables::DnsRedirect));
};

struct RawExperimental {
  TextList Fingerprints;  // read and not used
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = true;
  bool IP4PEnable = false;

  static constexpr std::string_view kTypeName = "RawExperimental";
  static constexpr auto kFields = Fields(Field("fingerprints", &RawExperimental::Fingerprints),
                                         Field("quic-go-disable-gso", &RawExperimental::QUICGoDisableGSO),
                                         Field("quic-go-disable-ecn", &RawExperimental::QUICGoDisableECN),
                                         Field("dialer-ip4p-convert", &RawExperimental::IP4PEnable));
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;

  static constexpr std::string_view kTypeName = "RawProfile";
  static constexpr auto kFields =
      Fields(Field("store-selected", &RawProfile::StoreSelected), Field("store-fake-ip", &RawProfile::StoreFakeIP));
};

struct RawGeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;

  static constexpr std::string_view kTypeName = "RawGeoXUrl";
  static constexpr auto kFields = Fields(Field("geoip", &RawGeoXUrl::GeoIp), Field("mmdb", &RawGeoXUrl::Mmdb),
                                         Field("asn", &RawGeoXUrl::ASN), Field("geosite", &RawGeoXUrl::GeoSite));
};

struct RawSniffingConfig {
  TextList Ports;
  std::optional<bool> OverrideDest;  // absent: the sniffer-wide override-destination applies

  static constexpr std::string_view kTypeName = "RawSniffingConfig";
  static constexpr auto kFields = Fields(Field("ports", &RawSniffingConfig::Ports),
                                         Field("override-destination", &RawSniffingConfig::OverrideDest));
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  TextList Sniffing;
  TextList ForceDomain;
  TextList SkipSrcAddress;
  TextList SkipDstAddress;
  TextList SkipDomain;
  TextList Ports;
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  Dict<RawSniffingConfig> Sniff;

  static constexpr std::string_view kTypeName = "RawSniffer";
  static constexpr auto kFields =
      Fields(Field("enable", &RawSniffer::Enable), Field("override-destination", &RawSniffer::OverrideDest),
             Field("sniffing", &RawSniffer::Sniffing), Field("force-domain", &RawSniffer::ForceDomain),
             Field("skip-src-address", &RawSniffer::SkipSrcAddress),
             Field("skip-dst-address", &RawSniffer::SkipDstAddress), Field("skip-domain", &RawSniffer::SkipDomain),
             Field("port-whitelist", &RawSniffer::Ports), Field("force-dns-mapping", &RawSniffer::ForceDnsMapping),
             Field("parse-pure-ip", &RawSniffer::ParsePureIp), Field("sniff", &RawSniffer::Sniff));
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  TextList CustomTrustCert;

  static constexpr std::string_view kTypeName = "RawTLS";
  // "custom-certifactes" is the key as the document has always spelt it.
  static constexpr auto kFields =
      Fields(Field("certificate", &RawTLS::Certificate), Field("private-key", &RawTLS::PrivateKey),
             Field("client-auth-type", &RawTLS::ClientAuthType), Field("client-auth-cert", &RawTLS::ClientAuthCert),
             Field("ech-key", &RawTLS::EchKey), Field("custom-certifactes", &RawTLS::CustomTrustCert));
};

struct RawVortaForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;

  static constexpr std::string_view kTypeName = "RawVortaForAndroid";
  static constexpr auto kFields = Fields(Field("append-system-dns", &RawVortaForAndroid::AppendSystemDNS),
                                         Field("ui-subtitle-pattern", &RawVortaForAndroid::UiSubtitlePattern));
};

struct RawConfig {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  TextList Authentication;  // user:password
  List<IPPrefix> SkipAuthPrefixes;
  List<IPPrefix> LanAllowedIPs;
  List<IPPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = true;
  std::string ExternalController;
  std::int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  List<config::Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 24;
  bool GeodataMode = false;
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessStrict;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = true;
  std::int64_t KeepAliveIdle = 0;
  std::int64_t KeepAliveInterval = 0;
  bool DisableKeepAlive = false;

  Dict<Mapping> ProxyProvider;
  Dict<Mapping> RuleProvider;
  List<Mapping> Proxy;
  List<Mapping> ProxyGroup;
  TextList Rule;
  Dict<std::vector<std::string>> SubRules;
  List<Mapping> Listeners;
  Dict<structure::Value> Hosts;  // domain to text or list of texts
  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawVortaForAndroid VortaForAndroid;

  static constexpr std::string_view kTypeName = "RawConfig";
  // The rule list is written back under "rule"; the document's key stays "rules".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kJsonKeys{{{"rules", "rule"}}};
  static constexpr auto kFields = Fields(
      Field("port", &RawConfig::Port), Field("socks-port", &RawConfig::SocksPort),
      Field("redir-port", &RawConfig::RedirPort), Field("tproxy-port", &RawConfig::TProxyPort),
      Field("mixed-port", &RawConfig::MixedPort), Field("ss-config", &RawConfig::ShadowSocksConfig),
      Field("vmess-config", &RawConfig::VmessConfig), Field("inbound-tfo", &RawConfig::InboundTfo),
      Field("inbound-mptcp", &RawConfig::InboundMPTCP), Field("authentication", &RawConfig::Authentication),
      Field("skip-auth-prefixes", &RawConfig::SkipAuthPrefixes), Field("lan-allowed-ips", &RawConfig::LanAllowedIPs),
      Field("lan-disallowed-ips", &RawConfig::LanDisAllowedIPs), Field("allow-lan", &RawConfig::AllowLan),
      Field("bind-address", &RawConfig::BindAddress), Field("mode", &RawConfig::Mode),
      Field("unified-delay", &RawConfig::UnifiedDelay), Field("log-level", &RawConfig::LogLevel),
      Field("ipv6", &RawConfig::IPv6), Field("external-controller", &RawConfig::ExternalController),
      Field("external-controller-routing-mark", &RawConfig::ExternalControllerRoutingMark),
      Field("external-controller-pipe", &RawConfig::ExternalControllerPipe),
      Field("external-controller-unix", &RawConfig::ExternalControllerUnix),
      Field("external-controller-tls", &RawConfig::ExternalControllerTLS),
      Field("external-controller-cors", &RawConfig::ExternalControllerCors),
      Field("external-ui", &RawConfig::ExternalUI), Field("external-ui-url", &RawConfig::ExternalUIURL),
      Field("external-ui-name", &RawConfig::ExternalUIName),
      Field("external-doh-server", &RawConfig::ExternalDohServer), Field("secret", &RawConfig::Secret),
      Field("interface-name", &RawConfig::Interface), Field("routing-mark", &RawConfig::RoutingMark),
      Field("tunnels", &RawConfig::Tunnels), Field("geo-auto-update", &RawConfig::GeoAutoUpdate),
      Field("geo-update-interval", &RawConfig::GeoUpdateInterval), Field("geodata-mode", &RawConfig::GeodataMode),
      Field("geodata-loader", &RawConfig::GeodataLoader), Field("geosite-matcher", &RawConfig::GeositeMatcher),
      Field("tcp-concurrent", &RawConfig::TCPConcurrent), Field("find-process-mode", &RawConfig::FindProcessMode),
      Field("global-client-fingerprint", &RawConfig::GlobalClientFingerprint), Field("global-ua", &RawConfig::GlobalUA),
      Field("etag-support", &RawConfig::ETagSupport), Field("keep-alive-idle", &RawConfig::KeepAliveIdle),
      Field("keep-alive-interval", &RawConfig::KeepAliveInterval),
      Field("disable-keep-alive", &RawConfig::DisableKeepAlive), Field("proxy-providers", &RawConfig::ProxyProvider),
      Field("rule-providers", &RawConfig::RuleProvider), Field("proxies", &RawConfig::Proxy),
      Field("proxy-groups", &RawConfig::ProxyGroup), Field("rules", &RawConfig::Rule),
      Field("sub-rules", &RawConfig::SubRules), Field("listeners", &RawConfig::Listeners),
      Field("hosts", &RawConfig::Hosts), Field("dns", &RawConfig::DNS), Field("ntp", &RawConfig::NTP),
      Field("tun", &RawConfig::Tun), Field("tuic-server", &RawConfig::TuicServer),
      Field("iptables", &RawConfig::IPTables), Field("experimental", &RawConfig::Experimental),
      Field("profile", &RawConfig::Profile), Field("geox-url", &RawConfig::GeoXUrl),
      Field("sniffer", &RawConfig::Sniffer), Field("tls", &RawConfig::TLS),
      Field("vorta-for-android", &RawConfig::VortaForAndroid));
};

// The outside endpoints among the defaults, in one place.
namespace defaults {
inline constexpr std::string_view kExternalUIURL =
    "https://github.com/zelk-cloud/dashboard/archive/refs/heads/gh-pages.zip";
inline constexpr std::array<std::string_view, 2> kNameServer = {"https://dns.google/dns-query", "tls://9.9.9.9:853"};
inline constexpr std::array<std::string_view, 4> kDefaultNameserver = {"1.1.1.1", "8.8.8.8", "9.9.9.9",
                                                                       "208.67.222.222"};
inline constexpr std::array<std::string_view, 3> kFakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com",
                                                                  "www.msftconnecttest.com"};
inline constexpr std::string_view kNTPServer = "pool.ntp.org";
inline constexpr std::string_view kGeoIP =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geoip.dat";
inline constexpr std::string_view kMMDB = "https://github.com/Loyalsoldier/geoip/releases/latest/download/Country.mmdb";
inline constexpr std::string_view kASN =
    "https://github.com/P3TERX/GeoLite.mmdb/releases/latest/download/GeoLite2-ASN.mmdb";
inline constexpr std::string_view kGeoSite =
    "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat";
}  // namespace defaults

// The geodata mode in force, as the geo-data module keeps it; read when defaults are made. Until
// a reader is installed the mode is off.
using GeodataModeReader = bool (*)();
void SetGeodataModeReader(GeodataModeReader reader);

// A new record holding every default; it belongs to the caller.
RawConfig DefaultRawConfig();

// What a configuration document may hold: a valid one with a million rules is about 50 MB, and
// its parse then takes seconds and most of a gigabyte, so a larger one is refused unread.
inline constexpr std::size_t kMaxDocumentSize = std::size_t{64} << 20;

// The document (YAML, or JSON read as YAML) over the defaults. A document past kMaxDocumentSize
// fails with "configuration document is larger than <limit> bytes"; armoured (age-encrypted)
// documents with "decrypt config error: %w". Errors of the reader are returned as they are.
Result<RawConfig> UnmarshalRawConfig(std::string_view document);

// The JSON form of the raw record: the document's keys and nesting, the rule list under "rule",
// enumerations by name, absent lists and maps as null.
nlohmann::ordered_json ToJSON(const RawConfig& config);
void to_json(nlohmann::ordered_json& j, const RawConfig& config);

}  // namespace zelk::config
