// The runtime configuration: what the parse makes of a raw record, in the form the apply sequence
// makes live. Everything reachable from a Config is new and belongs to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/api/listener.h"
#include "kernel/api/provider/provider.h"
#include "kernel/api/rule.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/log/log.h"
#include "kernel/component/process/process.h"
#include "kernel/component/resolver/hosts.h"
#include "kernel/component/sniffer/dispatcher.h"
#include "kernel/config/dns.h"
#include "kernel/config/proxies.h"
#include "kernel/config/raw_config.h"
#include "kernel/config/rules.h"
#include "kernel/config/tun.h"

namespace zelk::config {

struct Inbound {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;  // left empty: the users go to Config::Users
  std::vector<IPPrefix> SkipAuthPrefixes;
  std::vector<IPPrefix> LanAllowedIPs;
  std::vector<IPPrefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

struct GeoXUrl {
  std::string GeoIp;
  std::string Mmdb;
  std::string ASN;
  std::string GeoSite;
};

struct General : Inbound {
  TunnelMode Mode = TunnelMode::Rule;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool IPv6 = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  process::FindProcessMode FindProcessMode = process::FindProcessStrict;
  bool Sniffing = false;  // the live value is the tunnel's; the parse leaves it off
  std::string GlobalUA;
  bool ETagSupport = false;
  std::int64_t KeepAliveIdle = 0;      // seconds
  std::int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
};

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Controller {
  std::string ExternalController;
  std::string ExternalControllerTLS;
  std::string ExternalControllerUnix;
  std::string ExternalControllerPipe;
  std::int64_t ExternalControllerRoutingMark = 0;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  config::Cors Cors;
};

struct Experimental {
  bool QUICGoDisableGSO = false;
  bool QUICGoDisableECN = false;
  bool IP4PEnable = false;
};

struct IPTables {
  bool Enable = false;
  std::string InboundInterface;
  std::vector<std::string> Bypass;
  bool DnsRedirect = false;
};

struct NTP {
  bool Enable = false;
  std::string Server;
  std::int64_t Port = 0;
  std::int64_t Interval = 0;
  std::string DialerProxy;
  bool WriteToSystem = false;
};

struct Profile {
  bool StoreSelected = false;
  bool StoreFakeIP = false;
};

struct TLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;
};

struct AuthUser {
  std::string User;
  std::string Pass;
  friend bool operator==(const AuthUser&, const AuthUser&) = default;
};

using ListenerTable = std::map<std::string, std::shared_ptr<api::InboundListener>>;

struct Config {
  std::shared_ptr<config::General> General;
  std::shared_ptr<config::Controller> Controller;
  std::shared_ptr<config::Experimental> Experimental;
  std::shared_ptr<config::IPTables> IPTables;
  std::shared_ptr<config::NTP> NTP;
  std::shared_ptr<config::DNS> DNS;
  std::shared_ptr<const resolver::Hosts> Hosts;
  std::shared_ptr<config::Profile> Profile;
  RuleList Rules;
  SubRuleTablePtr SubRules;
  std::vector<AuthUser> Users;
  ProxyTable Proxies;
  ListenerTable Listeners;
  ProviderTable Providers;
  RuleProviderTable RuleProviders;
  std::vector<config::Tunnel> Tunnels;
  std::shared_ptr<sniffer::Config> Sniffer;
  std::shared_ptr<config::TLS> TLS;
};

// Turns a raw record into the runtime configuration, step by step in a fixed order; the first
// failing step ends the parse with its error and nothing built is kept. While it runs, the
// document's general settings are in force process-wide (through the installed
// temporary-update hook); the previous ones are back when it returns. The raw record's IPv6
// fields are cleared when IPv6 is off or the machine has no global IPv6 address.
Result<Config> ParseRawConfig(RawConfig raw);

// The document (YAML) read over the defaults and parsed.
Result<Config> Parse(std::string_view document);

// ---- the general steps ----

// Never fails; logs the removal notice of `global-client-fingerprint`.
Result<config::General> parseGeneral(const RawConfig& raw);
// "path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s" for an
// `external-ui` outside the safe paths, "external UI name is not local: %s".
Result<config::Controller> parseController(const RawConfig& raw);
// "listener %d: %w", "listener %s is the duplicate name".
Result<ListenerTable> parseListeners(const RawConfig& raw);
// user:password entries split at the first colon; entries without a colon are dropped.
std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& entries);
// Whether the machine has a global unicast IPv6 address (SKIP_SYSTEM_IPV6_CHECK says yes).
bool verifyIP6();

// ---- hooks installed by the packages that own what the parse cannot build itself ----

// Applies general settings process-wide and gives the operation that puts back the ones in force
// before. Installed by the apply sequence; with none installed the parse changes nothing.
using RestoreGeneral = std::function<void()>;
using TemporaryUpdateGeneral = std::function<RestoreGeneral(const config::General&)>;
void SetTemporaryUpdateGeneral(TemporaryUpdateGeneral hook);
RestoreGeneral temporaryUpdateGeneral(const config::General& general);

// Builds the typed inbound of one `listeners` mapping. Installed by the inbound package; with
// none installed every listener fails with "listener type is not supported: %s".
using ListenerParser = std::function<Result<std::shared_ptr<api::InboundListener>>(const Mapping& mapping)>;
void SetListenerParser(ListenerParser parser);
Result<std::shared_ptr<api::InboundListener>> ParseListener(const Mapping& mapping);

// The interface addresses the IPv6 check reads; the system's by default.
using InterfaceAddressLister = std::function<Result<std::vector<IPPrefix>>()>;
void SetInterfaceAddressLister(InterfaceAddressLister lister);

}  // namespace zelk::config
