// The transparent-proxy firewall step. Its errors end the process: running on without the
// rules the user asked for would silently leave the traffic unproxied.
#include <cstdlib>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/firewall/firewall.h"
#include "kernel/hub/executor/steps.h"

namespace zelk::executor {
namespace {

constexpr int32_t kDefaultTProxyMark = 2158;

// Checks the settings and gives the DNS port the rules redirect to.
Result<int> checkIPTables(const config::Config& cfg) {
  const config::General general = cfg.General ? *cfg.General : config::General{};
  if (general.Tun.Enable) return Fail(Error("when tun is enabled, iptables cannot be set automatically"));
  if (general.TProxyPort <= 0) return Fail(Error("tproxy-port must be greater than zero"));
  // The rules take a 16-bit port: a larger number must not wrap to some other port.
  if (general.TProxyPort > 65535) return Failf("tproxy-port {} is not a port number", general.TProxyPort);
  int dnsPort = 0;
  if (cfg.IPTables->DnsRedirect) {
    if (!cfg.DNS || !cfg.DNS->Enable) return Fail(Error("DNS server must be enable"));
    auto ap = netio::ParseAddrPort("udp", cfg.DNS->Listen);
    if (!ap) return Fail(Error("DNS server must be correct"));
    dnsPort = ap->port;
  }
  return dnsPort;
}

}  // namespace

void updateIPTables(const config::Config& cfg) {
  firewall::CleanupTProxyIPTables();
  if (!cfg.IPTables || !cfg.IPTables->Enable) return;
  std::optional<Error> err;
  if (auto port = checkIPTables(cfg); !port) {
    err = port.error();
  } else {
    int32_t unset = 0;
    dialer::GlobalRoutingMark.compare_exchange_strong(unset, kDefaultTProxyMark);
    const std::string& wanted = cfg.IPTables->InboundInterface;
    const std::string inbound = wanted.empty() ? "lo" : wanted;
    const int64_t tproxyPort = cfg.General ? cfg.General->TProxyPort : 0;
    auto set = firewall::SetTProxyIPTables(inbound, cfg.IPTables->Bypass, static_cast<uint16_t>(tproxyPort),
                                           cfg.IPTables->DnsRedirect, static_cast<uint16_t>(*port));
    if (set) {
      log::Infoln("[IPTABLES] Setting iptables completed");
      return;
    }
    err = set.error();
  }
  if (err) {
    log::Errorln("[IPTABLES] setting iptables failed: {}", err->Message());
    log::Flush();
    std::_Exit(2);
  }
}

}  // namespace zelk::executor
