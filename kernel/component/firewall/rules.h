// What the firewall back ends share: the settings of one set-up and the command runner.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/component/cidr/ip_prefix.h"

namespace zelk::firewall {

inline constexpr std::string_view kMark = "0x2d0";  // packet mark and routing table
inline constexpr std::string_view kDockerNet = "172.17.0.0/16";
inline constexpr std::string_view kNftTable = "pardus_tproxy";
inline constexpr std::string_view kRuleTag = "pardus_tproxy";  // iptables comment

struct Settings {
  std::string interfaceName;           // validated: never reshapes a command
  std::vector<cidr::IpPrefix> bypass;  // IPv4 only
  uint16_t tproxyPort = 0;
  bool dnsRedirect = false;
  uint16_t dnsPort = 0;
  uint32_t ownMark = 0;  // the dialer's routing mark at set-up: its packets pass untouched
  bool IsLoopback() const { return interfaceName == "lo"; }
};

// The reserved IPv4 ranges that are never diverted, after the bypass list.
const std::vector<std::string_view>& LocalNetworks();

// Logs the command at debug, runs it, logs a failure at warning. True on success.
bool Run(const std::vector<std::string>& argv);
// As Run, quietly: for probes and removals whose failure only means "not there".
bool RunQuiet(const std::vector<std::string>& argv, std::string* output = nullptr);

std::string Hex(uint32_t value);  // "0x86e"

// A name the kernel could have given a link, and that no command or script reads otherwise.
bool IsInterfaceName(std::string_view name);

// nftables back end.
bool NftAvailable();
void NftInstall(const Settings& s);
void NftRemove();

// iptables back end.
bool IptablesAvailable();
void IptablesInstall(const Settings& s);
void IptablesRemove();

// Shared with other users of iptables chains of their own. `restore` is iptables-restore or
// ip6tables-restore; the script is applied without flushing anything else.
void Restore(std::string_view restore, const std::string& script);
// A rule for a built-in chain ("-A CHAIN ... -j TARGET") carrying the comment `tag`.
std::string Tagged(std::string_view rule, std::string_view tag);
// Deletes, in one script per table, the chains `isOurChain` names and every rule of other
// chains that carries `tag` or jumps to one of them, as iptables-save lists them now.
void RemoveOwnRules(std::string_view save, std::string_view restore,
                    const std::function<bool(std::string_view)>& isOurChain, std::string_view tag);

}  // namespace zelk::firewall
