// The firewall side of the TUN inbound's auto-redirect: TCP that this machine sends into the
// TUN device is redirected to a local listener of ours instead of entering the device, and, in
// mark mode, only destinations of the route address sets (less the exclude sets) are marked
// to enter the device at all. Hardware-address filters mark forwarded traffic to pass by.
// One nftables table of our own, or with nftables off iptables chains of our own entered by
// tagged rules; Start removes whatever a killed process left behind before it installs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/common/errors/error.h"
#include "kernel/component/cidr/ip_cidr_set.h"

namespace zelk::tun::redirect {

using AddressSet = std::shared_ptr<const cidr::IpCidrSet>;

struct Options {
  std::string tableName = "pardus";  // nftables table; prefix of the iptables chains and tag
  std::string tunName;
  bool inet4 = false;  // the families the device carries
  bool inet6 = false;
  uint32_t inputMark = 8227;   // enters the device (mark mode)
  uint32_t outputMark = 8228;  // passes by the device: the kernel's own sockets, filtered traffic
  bool markMode = false;
  bool disableNftables = false;
  // Mark mode: the routing filters again, because the firewall marks before routing decides.
  // Ranges are inclusive (start, end); interfaces as the policy rules read them ("lo": this
  // machine's own traffic).
  std::vector<std::pair<uint32_t, uint32_t>> includeUID, excludeUID, excludeSrcPort, excludeDstPort;
  std::vector<std::string> includeInterface, excludeInterface;
  // Only addresses of 6 bytes (Ethernet) are matched; others are left out with a warning.
  std::vector<std::vector<uint8_t>> includeMAC;
  std::vector<std::vector<uint8_t>> excludeMAC;
  // Mark mode: the fixed lists joined to the address sets; with no route set at all every
  // destination counts as routed.
  std::vector<cidr::IpPrefix> routeAddress;
  std::vector<cidr::IpPrefix> routeExcludeAddress;
  bool haveRouteSets = false;
  uint16_t redirectPort4 = 0;  // the listener on 127.0.0.1 (set by Start)
  uint16_t redirectPort6 = 0;  // the listener on ::1
};

enum class Backend { kNftables, kIptables };

class AutoRedirect {
 public:
  // Checks the options and picks the back end: nftables unless switched off or missing.
  static Result<std::unique_ptr<AutoRedirect>> New(Options options);
  ~AutoRedirect();
  AutoRedirect(const AutoRedirect&) = delete;
  AutoRedirect& operator=(const AutoRedirect&) = delete;

  Backend Which() const { return backend_; }
  // Removes leftovers of the same table, then installs the rules that redirect to the given
  // listener ports (0: that family is not redirected), with the given sets.
  Result<void> Start(uint16_t port4, uint16_t port6, const std::vector<AddressSet>& route,
                     const std::vector<AddressSet>& exclude);
  // Mark mode: replaces the set contents in one transaction (a no-op otherwise).
  void UpdateRouteAddressSet(const std::vector<AddressSet>& route, const std::vector<AddressSet>& exclude);
  // Removes everything Start installed. Idempotent.
  Result<void> Close();

 private:
  AutoRedirect(Options o, Backend b) : o_(std::move(o)), backend_(b) {}
  void RemoveAll() const;
  Options o_;
  Backend backend_;
  bool started_ = false;
};

// What the sets hold in the end: the fixed prefixes and the address sets, merged into the
// fewest disjoint prefixes, IPv4 first.
std::vector<cidr::IpPrefix> Collect(const std::vector<cidr::IpPrefix>& fixed, const std::vector<AddressSet>& sets);

// The scripts, for the back ends and their tests. `route` and `exclude` are collected prefixes.
std::string NftScript(const Options& o, const std::vector<cidr::IpPrefix>& route,
                      const std::vector<cidr::IpPrefix>& exclude);
std::string NftSetUpdate(const Options& o, const std::vector<cidr::IpPrefix>& route,
                         const std::vector<cidr::IpPrefix>& exclude);
// One family's iptables-restore script (v6: for ip6tables-restore).
std::string IptablesScript(const Options& o, bool v6, const std::vector<cidr::IpPrefix>& route,
                           const std::vector<cidr::IpPrefix>& exclude);
std::string IptablesSetUpdate(const Options& o, bool v6, const std::vector<cidr::IpPrefix>& route,
                              const std::vector<cidr::IpPrefix>& exclude);
// True when the interface filters keep this machine's own traffic (incoming by "lo") off.
bool LocalTrafficKeptOff(const Options& o);
// The hardware addresses that can be matched, as "aa:bb:cc:dd:ee:ff".
std::vector<std::string> EthernetAddresses(const std::vector<std::vector<uint8_t>>& macs);

}  // namespace zelk::tun::redirect
