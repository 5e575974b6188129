/*
 * Applies a parsed configuration to the running process and reads configuration files from disk.
 * ApplyConfig runs the update steps one after another under a lock, each step handing its section
 * to the component concerned, with defaults for a missing section. It suspends the tunnel first,
 * starts the providers loading near the end, and then marks the tunnel running. SetExecutor must
 * come before this, since several steps call Executor(), which throws when none is stored.
 * ParseWithPath reads a file through readConfig and passes the bytes to the same parser as
 * ParseWithBytes.
 */
#include "kernel/hub/executor/executor.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/adapter/outboundgroup/selections.h"
#include "kernel/common/atomic/typed.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/runtime/post_blocking.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/auth/auth.h"
#include "kernel/component/ca/ca.h"
#include "kernel/component/firewall/firewall.h"
#include "kernel/component/geodata/settings.h"
#include "kernel/component/http/dial.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/component/profile/profile.h"
#include "kernel/component/resolver/enhancer.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/sniffer/dispatcher.h"
#include "kernel/dns/upstream_dialer.h"
#include "kernel/hub/executor/steps.h"
#include "kernel/listener/auth/auth.h"
#include "kernel/listener/inner/inner.h"
#include "kernel/listener/listener.h"
#include "kernel/listener/typed/parse.h"
#include "kernel/ntp/service/service.h"
#include "kernel/rules/provider/rule_set.h"
#include "kernel/tunnel/dns_dialer.h"
#include "kernel/tunnel/kernel_dialer.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::executor {
namespace asio = boost::asio;
namespace cp = api::provider;

namespace {

// Shared by all calls of ApplyConfig and built on first use. It is an awaitable mutex because the
// lock is held across co_await.
AsyncMutex& applyLock() {
  static AsyncMutex mu;
  return mu;
}

// The optional tells "never set" from a stored executor, which is what lets Executor() throw a
// clear error.
atomic::TypedValue<std::optional<asio::any_io_executor>> g_executor;
atomic::TypedValue<std::shared_ptr<const ProviderLoadedHook>> g_provider_loaded;

// Starts one detached coroutine per provider and returns without waiting, so providers may finish
// in any order and after ApplyConfig has ended. A failure is logged and goes no further than that
// provider.
template <class Providers>
void loadProvider(const Providers& providers) {
  for (const auto& [name, provider] : providers) {
    // The coroutine holds this copy by value, since the loop variable is gone by the time it
    // resumes.
    auto p = provider;
    asio::co_spawn(
        asio::make_strand(Executor()),
        [p]() -> asio::awaitable<void> {
          const std::string name = p->Name();
          if (p->VehicleType() == cp::VehicleType::Compatible) {
            log::Infoln("Start initial compatible provider {}", name);
          } else {
            log::Infoln("Start initial provider {}", name);
          }
          auto r = co_await p->Initial();
          if (!r) {
            switch (p->Type()) {
              case cp::ProviderType::Proxy:
                log::Warnln("initial proxy provider {} error: {}", name, r.error().Message());
                break;
              case cp::ProviderType::Rule:
                log::Warnln("initial rule provider {} error: {}", name, r.error().Message());
                break;
            }
            co_return;
          }
          // Runs after a successful load only. Both a hook that was never set and one set to an
          // empty function are skipped; the local pointer keeps the hook alive during the call
          // even if it is replaced meanwhile.
          if (auto hook = g_provider_loaded.Load(); hook && *hook) (*hook)(name);
        },
        asio::detached);
  }
}

}  // namespace

// Besides storing the executor, this connects the modules through function pointers and factories,
// such as the listener parser and the upstream dialer, so it has to run before a configuration is
// parsed or applied.
void SetExecutor(asio::any_io_executor ex) {
  g_executor.Store(ex);
  listener::SetExecutor(ex);
  tunnel::Default()->SetExecutor(ex);
  config::SetTemporaryUpdateGeneral(&executor::temporaryUpdateGeneral);
  config::SetListenerParser(&listener::typed::ParseListener);
  config::SetGeodataModeReader(&geodata::GeodataMode);
  rules::provider::SetTunnel(tunnel::Default());
  tunnel::InstallKernelDialer();
  dns::SetUpstreamDialerFactory(&tunnel::NewUpstreamDialer);
}

asio::any_io_executor Executor() {
  auto ex = g_executor.Load();
  if (!ex) throw std::logic_error("executor: SetExecutor was not called");
  return *ex;
}

void SetProviderLoadedHook(ProviderLoadedHook hook) {
  g_provider_loaded.Store(std::make_shared<const ProviderLoadedHook>(std::move(hook)));
}

void updateExperimental(const config::Experimental& e) {
  // UDP sockets and the QUIC stack read the switch as each socket or connection decides.
  netio::SetSegmentingDisabled(e.QUICGoDisableGSO);
  // The stack marks no packet for ECN, so this one has nothing to turn off in it.
  if (e.QUICGoDisableECN) ::setenv("QUIC_GO_DISABLE_ECN", "true", 1);
  resolver::SetIP4PEnable(e.IP4PEnable);
}

// The authenticator is installed even when it is null, which replaces the one from the previous
// configuration; only the log line depends on it.
void updateUsers(const std::vector<config::AuthUser>& users) {
  std::vector<auth::AuthUser> list;
  list.reserve(users.size());
  for (const auto& u : users) list.push_back({u.User, u.Pass});
  auto authenticator = auth::NewAuthenticator(list);
  listener::auth::Default()->SetAuthenticator(authenticator);
  if (authenticator) log::Infoln("Authentication of local server updated");
}

void updateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers) {
  tunnel::UpdateProxies(tunnel::ProxyMap(proxies.begin(), proxies.end()),
                        tunnel::ProviderMap(providers.begin(), providers.end()));
}

void updateRules(const config::RuleList& rules, const config::SubRuleTablePtr& subRules,
                 const config::RuleProviderTable& ruleProviders) {
  tunnel::SubRules sub;
  // A copy, because the configuration still owns its table; a null pointer gives an empty set of
  // sub-rules.
  if (subRules) sub = *subRules;
  tunnel::UpdateRules(rules, std::move(sub), tunnel::RuleProviderMap(ruleProviders.begin(), ruleProviders.end()));
}

void updateSniffer(const std::shared_ptr<sniffer::Config>& cfg) {
  sniffer::Config c = cfg ? *cfg : sniffer::Config{};
  // Read before the config is moved into NewDispatcher, as it could not be relied on afterwards.
  const bool enable = c.Enable;
  auto [dispatcher, err] = sniffer::NewDispatcher(std::move(c));
  if (err) log::Warnln("initial sniffer failed, err:{}", err->Message());
  tunnel::UpdateSniffer(dispatcher);
  if (enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }
}

// A colon in the server marks an IPv6 literal, which needs brackets to keep the port apart: "::1"
// with 123 becomes "[::1]:123", while a host name gets a plain ":123".
std::string ntpAddress(const std::string& server, int64_t port) {
  if (server.find(':') != std::string::npos) return fmt::format("[{}]:{}", server, port);
  return fmt::format("{}:{}", server, port);
}

void updateNTP(const config::NTP& ntp) {
  if (!ntp.Enable) {
    // Disabling also goes through ReCreateNTPService, with an empty address, so that a service
    // from an earlier configuration is replaced.
    ntp::service::ReCreateNTPService(Executor(), "", 0, "", tunnel::Default(), false);
    return;
  }
  ntp::service::ReCreateNTPService(Executor(), ntpAddress(ntp.Server, ntp.Port), static_cast<int>(ntp.Interval),
                                   ntp.DialerProxy, tunnel::Default(), ntp.WriteToSystem);
}

// The whole list is passed each time, an empty one included.
void updateTunnels(const std::vector<config::Tunnel>& tunnels) {
  std::vector<listener::TunnelConfig> list;
  list.reserve(tunnels.size());
  for (const auto& t : tunnels) list.push_back({t.Network, t.Address, t.Target, t.Proxy});
  listener::PatchTunnel(list, tunnel::Default());
}

void initInnerTcp() {
  http::InstallTunnelDial(
      [t = tunnel::Default()](const asio::any_io_executor& ex, const std::string& address, const std::string& proxy) {
        return inner::HandleTcp(ex, t, address, proxy);
      });
}

void patchSelectGroup(const config::ProxyTable& proxies) {
  auto selected = cachefile::Cache().SelectedMap();
  // The map may be absent, in which case the groups keep the choices they have.
  if (selected) adapter::outboundgroup::ForceSelections(proxies, *selected);
}

// The switch is stored on every apply, so a configuration without a profile section turns saving
// off. Saved choices are read back only when it is on.
void updateProfile(const config::Config& cfg) {
  const bool store = cfg.Profile && cfg.Profile->StoreSelected;
  profile::StoreSelected.Store(store);
  if (store) patchSelectGroup(cfg.Proxies);
}

// Makes the first use of the cache on a blocking thread so that the later one in patchSelectGroup
// need not pay for it. The flag is used up only once a configuration has StoreSelected, so an
// earlier one without it does not prevent the call.
void OpenCacheFileAhead(const config::RawConfig& raw) {
  if (!raw.Profile.StoreSelected) return;
  static std::once_flag once;
  std::call_once(once, [] { PostBlocking([] { (void)cachefile::Cache(); }); });
}

void loadProxyProviders(const config::ProviderTable& providers) { loadProvider(providers); }
void loadRuleProviders(const config::RuleProviderTable& providers) { loadProvider(providers); }

// The shared pointer and the carried selections are taken by value because the coroutine can
// outlive its caller's arguments; c below refers into cfg and is valid as long as the coroutine
// holds it.
asio::awaitable<void> ApplyConfig(std::shared_ptr<const config::Config> cfg, bool /*force*/,
                                  adapter::outboundgroup::Selections carried) {
  // Held until the coroutine ends, including across the last co_await, so two configurations
  // cannot have their steps interleaved.
  auto guard = co_await ScopedLock(applyLock());
  const config::Config& c = *cfg;
  const config::General general = c.General ? *c.General : config::General{};

  log::SetLevel(general.LogLevel);
  tunnel::OnSuspend();

  // Must precede the additions, or the reset would drop the certificates just added. One that
  // fails to load is logged and the rest are still tried.
  ca::ResetCertificate();
  if (c.TLS) {
    for (const auto& cert : c.TLS->CustomTrustCert) {
      if (auto r = ca::AddCertificate(cert); !r) {
        log::Warnln("{}\nadd error: {}", cert, r.error().Message());
      }
    }
  }

  updateExperimental(c.Experimental ? *c.Experimental : config::Experimental{});
  updateUsers(c.Users);
  // The new groups hold their saved choices (the cache file's, then the caller's) before the
  // tunnel can hand them a connection: one still being routed across the swap would otherwise
  // take a group's first member.
  updateProfile(c);
  // Runs after updateProfile so that the caller's selections win over those from the cache file.
  adapter::outboundgroup::ForceSelections(c.Proxies, carried);
  updateProxies(c.Proxies, c.Providers);
  updateRules(c.Rules, c.SubRules, c.RuleProviders);
  updateSniffer(c.Sniffer);
  // Stores the hosts table before updateDNS, which builds the tunnel's DNS view again from the
  // stored table.
  updateHosts(c.Hosts);
  updateGeneral(general, true);
  updateDNS(c.DNS ? *c.DNS : config::DNS{}, general.IPv6);
  updateNTP(c.NTP ? *c.NTP : config::NTP{});
  updateIPTables(c);
  updateTunnels(c.Tunnels);

  tunnel::OnInnerLoading();
  // The dial function is in place before the provider coroutines are spawned, so one that dials
  // through the tunnel will find it.
  initInnerTcp();
  loadProxyProviders(c.Providers);
  loadRuleProviders(c.RuleProviders);

  // Objects of the replaced configuration are gone by now; hand their pages back.
  ::malloc_trim(0);
  tunnel::OnRunning();
  co_await updateUpdater(c);
  resolver::ResetConnection();
}

void Shutdown() {
  // The TUN listener takes its routes, rules and firewall tables with it.
  listener::Cleanup();
  firewall::CleanupTProxyIPTables();
  resolver::StoreFakePoolState();
  log::Warnln("Pardus shutting down");
}

Result<std::string> readConfig(const std::string& path) {
  std::error_code ec;
  // A missing file leaves ec clear, so the text for ENOENT is supplied by hand.
  if (!std::filesystem::exists(path, ec)) {
    const std::string why = ec ? ec.message() : std::strerror(ENOENT);
    return Fail(Error(fmt::format("stat {}: {}", path, why), ErrorKind::kNotFound));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open {}: {}", path, std::strerror(errno)));
  // Read a piece at a time up to the limit: the file may be endless (a device, a pipe).
  std::string data;
  char piece[64 * 1024];
  // A short final read sets the fail state yet still delivers bytes, which gcount() catches. For a
  // 100 KiB file the first read gives 64 KiB, the second fails with 36 KiB that are still
  // appended, and the third gives none and ends the loop.
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    // Comparing with the room left, before appending, keeps data within the limit, so the
    // subtraction cannot wrap below zero.
    if (static_cast<size_t>(in.gcount()) > kMaxConfigSize - data.size()) {
      return Fail(Errorf("configuration file {} is larger than {} bytes", path, kMaxConfigSize));
    }
    data.append(piece, static_cast<size_t>(in.gcount()));
  }
  // Tells a real read error from the normal end of file, which also stops the loop.
  if (in.bad()) return Fail(Errorf("read {}: {}", path, std::strerror(errno)));
  if (data.empty()) return Fail(Errorf("configuration file {} is empty", path));
  return data;
}

Result<config::Config> ParseWithBytes(std::string_view document) { return config::Parse(document); }

// A read failure is passed on with its original error, so a caller can still recognise a file that
// was not found.
Result<config::Config> ParseWithPath(const std::string& path) {
  auto data = readConfig(path);
  if (!data) return Fail(data.error());
  return ParseWithBytes(*data);
}

}  // namespace zelk::executor
