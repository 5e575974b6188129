/*
 * Builds the general, controller, listener and authentication parts of the configuration from a
 * RawConfig, and checks whether the host has a usable IPv6 address. Listener parsing, temporary
 * general updates and address listing go through hooks that other code installs with the Set
 * functions. The hooks share one process-wide struct; each use copies its hook under the mutex and
 * calls the copy after unlocking. An empty hook has a fallback: an error for listeners, a no-op
 * for updates and the system's interfaces for addresses.
 */
#include <cstdlib>
#include <mutex>
#include <utility>

#include "kernel/api/path.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/iface/iface.h"
#include "kernel/config/config.h"

namespace zelk::config {
namespace {

// Flattens a list that may be unset: unset and empty both come out as an empty vector, so the
// difference is lost past this point.
template <class T>
std::vector<T> Items(const List<T>& list) {
  return list ? *list : std::vector<T>{};
}

// The hooks are installed once at start; a mutex keeps a late install from tearing a read.
struct Hooks {
  std::mutex mu;
  TemporaryUpdateGeneral updateGeneral;
  ListenerParser listenerParser;
  InterfaceAddressLister addressLister;
};

// The local static is built on first use, and the language makes that thread-safe, so hooks can be
// installed even during static initialisation of other sources.
Hooks& InstalledHooks() {
  static Hooks hooks;
  return hooks;
}

Result<std::vector<IPPrefix>> SystemInterfaceAddresses() {
  auto raw = iface::SystemInterfaces();
  if (!raw) return Fail(std::move(raw.error()));
  std::vector<IPPrefix> out;
  for (const auto& [name, itf] : iface::Snapshot::Build(std::move(*raw))->ByName()) {
    for (const auto& prefix : itf->Addresses) out.push_back(IPPrefix{prefix.Addr, prefix.Bits});
  }
  return out;
}

// Unique-local addresses such as fd00::5 pass, since the test excludes only the special ranges
// below.
bool IsGlobalUnicast6(const boost::asio::ip::address& addr) {
  if (!addr.is_v6()) return false;
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return false;
  return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast() && !v6.is_link_local();
}

}  // namespace

Result<config::General> parseGeneral(const RawConfig& raw) {
  // The removed key is only logged; parsing goes on and still succeeds.
  if (!raw.GlobalClientFingerprint.empty()) {
    log::Errorln(
        "The `global-client-fingerprint` configuration is removed, please set "
        "`client-fingerprint` directly on the proxy instead");
  }
  config::General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.AllowLan = raw.AllowLan;
  g.SkipAuthPrefixes = Items(raw.SkipAuthPrefixes);
  g.LanAllowedIPs = Items(raw.LanAllowedIPs);
  g.LanDisAllowedIPs = Items(raw.LanDisAllowedIPs);
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.Mode = raw.Mode;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // The values are matched by position, so their order must follow the member order of the target
  // type.
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

Result<config::Controller> parseController(const RawConfig& raw) {
  if (!raw.ExternalUI.empty() && !api::Path().IsSafePath(raw.ExternalUI)) {
    return Fail(api::Path().ErrNotSafePath(raw.ExternalUI));
  }
  // The name is judged as a path: "a/../b" stays inside and passes, while "..", "../x" and "/x"
  // are refused. An empty name skips the check.
  if (!raw.ExternalUIName.empty() && !api::paths::IsLocal(raw.ExternalUIName)) {
    return Failf("external UI name is not local: {}", raw.ExternalUIName);
  }
  config::Controller c;
  c.ExternalController = raw.ExternalController;
  c.ExternalControllerTLS = raw.ExternalControllerTLS;
  c.ExternalControllerUnix = raw.ExternalControllerUnix;
  c.ExternalControllerPipe = raw.ExternalControllerPipe;
  c.ExternalControllerRoutingMark = raw.ExternalControllerRoutingMark;
  c.ExternalUI = raw.ExternalUI;
  c.ExternalUIURL = raw.ExternalUIURL;
  c.ExternalUIName = raw.ExternalUIName;
  c.ExternalDohServer = raw.ExternalDohServer;
  c.Secret = raw.Secret;
  c.Cors.AllowOrigins = Items(raw.ExternalControllerCors.AllowOrigins);
  c.Cors.AllowPrivateNetwork = raw.ExternalControllerCors.AllowPrivateNetwork;
  return c;
}

Result<ListenerTable> parseListeners(const RawConfig& raw) {
  ListenerTable out;
  if (!raw.Listeners) return out;
  for (std::size_t i = 0; i < raw.Listeners->size(); ++i) {
    auto listener = ParseListener((*raw.Listeners)[i]);
    // The index counts from zero, so a failure in the second entry reads "listener 1: ...". The
    // first failure ends the parse and drops the listeners built so far.
    if (!listener) return Failf("listener {}: {}", i, listener.error());
    std::string name = (*listener)->Name();
    if (out.contains(name)) return Failf("listener {} is the duplicate name", name);
    out.emplace(std::move(name), std::move(*listener));
  }
  return out;
}

std::vector<AuthUser> parseAuthentication(const std::vector<std::string>& entries) {
  std::vector<AuthUser> users;
  for (const std::string& entry : entries) {
    // Only the first colon splits, so a password may contain more: "a:b:c" gives user "a" with
    // password "b:c". Entries without a colon are skipped silently.
    const std::size_t colon = entry.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({entry.substr(0, colon), entry.substr(colon + 1)});
  }
  return users;
}

// Answers false only when the addresses could be listed and none qualifies; a failed listing
// counts as IPv6 being present.
bool verifyIP6() {
  if (const char* skip = std::getenv("SKIP_SYSTEM_IPV6_CHECK"); skip != nullptr && api::ParseBoolText(skip)) {
    return true;
  }
  InterfaceAddressLister lister;
  {
    // The lock covers the copy alone. Calling the hook under it would deadlock if the hook
    // installed another one, as the mutex is not recursive.
    std::lock_guard lock(InstalledHooks().mu);
    lister = InstalledHooks().addressLister;
  }
  auto addrs = lister ? lister() : SystemInterfaceAddresses();
  if (!addrs) return true;
  for (const IPPrefix& prefix : *addrs) {
    if (IsGlobalUnicast6(prefix.Addr)) return true;
  }
  return false;
}

void SetTemporaryUpdateGeneral(TemporaryUpdateGeneral hook) {
  std::lock_guard lock(InstalledHooks().mu);
  InstalledHooks().updateGeneral = std::move(hook);
}

// The returned function can be called without a check: a missing hook, or a hook that returns an
// empty function, is replaced by a no-op.
RestoreGeneral temporaryUpdateGeneral(const config::General& general) {
  TemporaryUpdateGeneral hook;
  {
    std::lock_guard lock(InstalledHooks().mu);
    hook = InstalledHooks().updateGeneral;
  }
  if (!hook) return [] {};
  RestoreGeneral restore = hook(general);
  return restore ? restore : [] {};
}

void SetListenerParser(ListenerParser parser) {
  std::lock_guard lock(InstalledHooks().mu);
  InstalledHooks().listenerParser = std::move(parser);
}

Result<std::shared_ptr<api::InboundListener>> ParseListener(const Mapping& mapping) {
  ListenerParser parser;
  {
    std::lock_guard lock(InstalledHooks().mu);
    parser = InstalledHooks().listenerParser;
  }
  if (parser) return parser(mapping);
  // Without a parser the type is looked up just for the message; a missing or non-text type shows
  // as empty.
  const structure::Value* type = mapping.Find("type");
  return Failf("listener type is not supported: {}",
               type != nullptr && type->IsString() ? type->AsString() : std::string());
}

void SetInterfaceAddressLister(InterfaceAddressLister lister) {
  std::lock_guard lock(InstalledHooks().mu);
  InstalledHooks().addressLister = std::move(lister);
}

}  // namespace zelk::config
