/*
 * Builds the whole configuration by running the section parsers in the order their results are
 * needed. The general settings come first and are applied for the length of the parse, then undone
 * by a guard on every return. Proxies and rule providers precede the rules that refer to them, and
 * DNS precedes the tun settings. The first section that fails ends the parse with its error, and
 * no partial configuration is returned.
 */
#include <chrono>
#include <utility>

#include "kernel/component/geodata/settings.h"
#include "kernel/config/config.h"
#include "kernel/config/hosts.h"
#include "kernel/config/sniffer.h"

namespace zelk::config {
namespace {

// Runs the restore operation however the parse ends.
class RestoreOnExit {
 public:
  explicit RestoreOnExit(RestoreGeneral restore) : restore_(std::move(restore)) {}
  // Copying is ruled out because two guards holding the same operation would run it twice.
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;
  ~RestoreOnExit() {
    if (restore_) restore_();
  }

 private:
  RestoreGeneral restore_;
};

// Moves a finished section into shared ownership, the form in which the configuration holds it.
template <class T>
std::shared_ptr<T> Shared(T value) {
  return std::make_shared<T>(std::move(value));
}

}  // namespace

// The raw configuration is taken by value because the IPv6 step below changes it before DNS and
// tun are read.
Result<Config> ParseRawConfig(RawConfig raw) {
  log::Infoln("Start initial configuration in progress");
  const auto start = std::chrono::steady_clock::now();
  Config config;

  auto general = parseGeneral(raw);
  if (!general) return Fail(std::move(general.error()));
  config.General = Shared(std::move(*general));
  // The guard is declared after config, so on an early return it runs before the general settings
  // are destroyed. Everything from here to the return works under the temporary update.
  RestoreOnExit restore(temporaryUpdateGeneral(*config.General));

  auto controller = parseController(raw);
  if (!controller) return Fail(std::move(controller.error()));
  config.Controller = Shared(std::move(*controller));

  config.Experimental = Shared(config::Experimental{raw.Experimental.QUICGoDisableGSO,
                                                    raw.Experimental.QUICGoDisableECN, raw.Experimental.IP4PEnable});
  // A list absent from the document becomes an empty one here, so users of the finished section
  // needn't tell the two apart.
  config.IPTables =
      Shared(config::IPTables{raw.IPTables.Enable, raw.IPTables.InboundInterface,
                              raw.IPTables.Bypass.value_or(std::vector<std::string>{}), raw.IPTables.DnsRedirect});
  config.NTP = Shared(config::NTP{raw.NTP.Enable, raw.NTP.Server, raw.NTP.Port, raw.NTP.Interval, raw.NTP.DialerProxy,
                                  raw.NTP.WriteToSystem});
  config.Profile = Shared(config::Profile{raw.Profile.StoreSelected, raw.Profile.StoreFakeIP});
  config.TLS =
      Shared(config::TLS{raw.TLS.Certificate, raw.TLS.PrivateKey, raw.TLS.ClientAuthType, raw.TLS.ClientAuthCert,
                         raw.TLS.EchKey, raw.TLS.CustomTrustCert.value_or(std::vector<std::string>{})});

  auto proxies = parseProxies(raw);
  if (!proxies) return Fail(std::move(proxies.error()));
  config.Proxies = std::move(proxies->Proxies);
  config.Providers = std::move(proxies->Providers);

  auto listeners = parseListeners(raw);
  if (!listeners) return Fail(std::move(listeners.error()));
  config.Listeners = std::move(*listeners);

  log::Infoln("Geodata Loader mode: {}", geodata::LoaderName());
  log::Infoln("Geosite Matcher implementation: {}", geodata::SiteMatcher());

  auto ruleProviders = parseRuleProviders(raw);
  if (!ruleProviders) return Fail(std::move(ruleProviders.error()));
  config.RuleProviders = std::move(*ruleProviders);

  // The tables are read from config because the local results have been moved from. Sub-rules must
  // be ready before the main rules, which take them as an argument.
  auto subRules = parseSubRules(raw, config.Proxies, config.RuleProviders);
  if (!subRules) return Fail(std::move(subRules.error()));
  config.SubRules = std::move(*subRules);

  auto rules = parseRules(raw.Rule.value_or(std::vector<std::string>{}), config.Proxies, config.RuleProviders,
                          config.SubRules, "rules");
  if (!rules) return Fail(std::move(rules.error()));
  config.Rules = std::move(*rules);

  auto hosts = parseHosts(raw);
  if (!hosts) return Fail(std::move(hosts.error()));
  config.Hosts = std::move(*hosts);

  // verifyIP6 is asked only when the settings allow IPv6. If either says no, both IPv6 ranges are
  // removed, and this has to happen before parseDNS and parseTun read them.
  if (!config.General->IPv6 || !verifyIP6()) {
    raw.DNS.FakeIPRange6.clear();
    raw.Tun.Inet6Address.reset();
  }

  auto dns = parseDNS(raw, config.RuleProviders);
  if (!dns) return Fail(std::move(dns.error()));
  config.DNS = Shared(std::move(*dns));

  // These two parts of the general section are filled in late, through the shared pointer, because
  // tun needs the parsed DNS settings.
  config.General->Tun = parseTun(raw.Tun, *config.DNS);
  config.General->TuicServer = parseTuicServer(raw.TuicServer);

  config.Users = parseAuthentication(raw.Authentication.value_or(std::vector<std::string>{}));

  config.Tunnels = raw.Tunnels.value_or(std::vector<config::Tunnel>{});
  for (const config::Tunnel& tunnel : config.Tunnels) {
    // A tunnel may leave its proxy empty; a name that is given must be a key of the parsed
    // proxies.
    if (!tunnel.Proxy.empty() && !config.Proxies.contains(tunnel.Proxy)) {
      return Failf("tunnel proxy {} not found", tunnel.Proxy);
    }
  }

  auto sniffer = parseSniffer(raw.Sniffer, config.RuleProviders);
  if (!sniffer) return Fail(std::move(sniffer.error()));
  config.Sniffer = Shared(std::move(*sniffer));

  // The steady clock keeps the measured time right even if the system time is changed during the
  // parse.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Infoln("Initial configuration complete, total time: {}ms", elapsed.count());
  return config;
}

Result<Config> Parse(std::string_view document) {
  auto raw = UnmarshalRawConfig(document);
  if (!raw) return Fail(std::move(raw.error()));
  return ParseRawConfig(std::move(*raw));
}

}  // namespace zelk::config
