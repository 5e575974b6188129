// The steps of the apply sequence, private to the package (shared by its files and tests).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/config/config.h"
#include "kernel/listener/inbound/ipfilter.h"
#include "kernel/tunnel/services.h"

namespace zelk::executor {

listener::inbound::PrefixList ToPrefixes(const std::vector<config::IPPrefix>& list);

void updateExperimental(const config::Experimental& experimental);
void updateUsers(const std::vector<config::AuthUser>& users);
void updateProxies(const config::ProxyTable& proxies, const config::ProviderTable& providers);
void updateRules(const config::RuleList& rules, const config::SubRuleTablePtr& subRules,
                 const config::RuleProviderTable& ruleProviders);
void updateSniffer(const std::shared_ptr<sniffer::Config>& sniffer);
void updateHosts(const std::shared_ptr<const resolver::Hosts>& hosts);
void updateGeneral(const config::General& general, bool logging);
void updateDNS(const config::DNS& dns, bool generalIPv6);
void updateNTP(const config::NTP& ntp);
void updateIPTables(const config::Config& cfg);
void updateTunnels(const std::vector<config::Tunnel>& tunnels);
void initInnerTcp();
void updateProfile(const config::Config& cfg);
void patchSelectGroup(const config::ProxyTable& proxies);
void loadProxyProviders(const config::ProviderTable& providers);
void loadRuleProviders(const config::RuleProviderTable& providers);
boost::asio::awaitable<void> updateUpdater(const config::Config& cfg);

// The NTP server address: host:port, an IPv6 literal in brackets.
std::string ntpAddress(const std::string& server, int64_t port);

// The geo updater's switch and interval as GetGeneral reports them.
struct GeoUpdaterSettings {
  bool autoUpdate = false;
  int64_t intervalHours = 0;
};
GeoUpdaterSettings geoUpdaterSettings();

// The tunnel's view of the resolver facade: the main resolver, the host mapper and the hosts
// table currently installed there.
tunnel::DNS tunnelDNS();

}  // namespace zelk::executor
