/*
 * Sets up and takes down the diversion as a whole, leaving the rule text to the two back ends. A
 * set-up picks a back end, checks the interface name, clears old rules, adds the policy route and
 * then installs. It records the result in `installed`, which clean-up reads to know whether and
 * how to remove.
 */
#include "kernel/component/firewall/firewall.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/log.h"
#include "kernel/component/dialer/settings.h"
#include "kernel/component/firewall/rules.h"

namespace zelk::firewall {
namespace {

using firewall::Settings;

constexpr int32_t kDefaultTProxyMark = 2158;
// Enough for any number of duplicate policy rules a crashed run can leave.
constexpr int kMaxStaleRules = 64;

enum class Backend { kNft, kIptables };

struct Installed {
  Settings settings;
  Backend backend = Backend::kNft;
};

// Held for the whole of a set-up or clean-up, so it guards `installed` and also keeps the commands
// of two calls from mixing.
std::mutex mu;
std::optional<Installed> installed;

// An unset variable counts as false, and so does any spelling not listed, such as "yes".
bool Truthy(const char* v) {
  if (v == nullptr) return false;
  std::string_view s = v;
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

std::vector<cidr::IpPrefix> ParseBypass(const std::vector<std::string>& bypass) {
  std::vector<cidr::IpPrefix> out;
  for (const auto& text : bypass) {
    auto p = cidr::ParsePrefix(text);
    if (!p) {
      log::Warnln("[IPTABLES] {}", p.error().Message());
      continue;
    }
    if (!p->Addr.is_v4()) {
      log::Warnln("[IPTABLES] bypass {} is not an IPv4 network", text);
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

std::string MarkText() { return std::string(firewall::kMark); }

// Packets marked 0x2d0 are looked up in the table of the same number, 720 in decimal. Its `local
// default` route delivers them to this machine whatever their destination, which the TProxy
// listener depends on.
void AddPolicyRoute(const Settings& s) {
  firewall::Run({"ip", "-f", "inet", "rule", "add", "fwmark", MarkText(), "lookup", MarkText()});
  firewall::Run({"ip", "-f", "inet", "route", "add", "local", "default", "dev", s.interfaceName, "table", MarkText()});
}

// Removes every copy of the policy rule and the whole table, whoever added them.
void RemovePolicyRoute() {
  // Each `ip rule del` removes one copy, so the loop runs until a deletion fails. With two copies
  // left, the third call ends it.
  for (int i = 0; i < kMaxStaleRules; ++i) {
    if (!firewall::RunQuiet({"ip", "-f", "inet", "rule", "del", "fwmark", MarkText(), "lookup", MarkText()})) break;
  }
  firewall::RunQuiet({"ip", "-f", "inet", "route", "flush", "table", MarkText()});
}

// Clears both back ends whichever is chosen now, since the earlier run may have used the other
// one.
void RemoveAll() {
  RemovePolicyRoute();
  if (firewall::NftAvailable()) firewall::NftRemove();
  if (firewall::IptablesAvailable()) firewall::IptablesRemove();
}

}  // namespace

Result<void> SetTProxyIPTables(const std::string& interfaceName, const std::vector<std::string>& bypass,
                               uint16_t tproxyPort, bool dnsRedirect, uint16_t dnsPort) {
  std::lock_guard lock(mu);
  Backend backend = Backend::kIptables;
  if (!Truthy(std::getenv("DISABLE_NFTABLES")) && firewall::NftAvailable()) backend = Backend::kNft;
  if (backend == Backend::kIptables && !firewall::IptablesAvailable()) {
    return Failf("current operations system [{}] are not support iptables or command iptables does not exist", "linux");
  }
  // The refusals come before RemoveAll, so a rejected call leaves a working set in place.
  if (interfaceName.empty()) return Fail(Error("the 'interface-name' can not be empty"));
  if (!firewall::IsInterfaceName(interfaceName)) {
    return Failf("the 'interface-name' {:?} is not a valid interface name", interfaceName);
  }

  Settings s;
  s.interfaceName = interfaceName;
  s.bypass = ParseBypass(bypass);
  s.tproxyPort = tproxyPort;
  s.dnsRedirect = dnsRedirect;
  s.dnsPort = dnsPort;
  // Read once: a later change of the global mark does not reach rules already installed.
  s.ownMark = static_cast<uint32_t>(dialer::GlobalRoutingMark.load());

  // Whatever an earlier set-up left, ours or a killed process's, goes first: rules are never
  // stacked twice.
  RemoveAll();
  AddPolicyRoute(s);
  if (!s.IsLoopback()) firewall::Run({"sysctl", "-w", "net.ipv4.ip_forward=1"});
  if (backend == Backend::kNft) {
    firewall::NftInstall(s);
  } else {
    firewall::IptablesInstall(s);
  }
  // Recorded even if a command above failed, so that clean-up still removes whatever part was
  // applied.
  installed = Installed{std::move(s), backend};
  return {};
}

void CleanupTProxyIPTables() {
  std::lock_guard lock(mu);
  if (!installed) return;
  log::Warnln("Cleanup tproxy linux iptables");
  int32_t ours = kDefaultTProxyMark;
  // Resets the mark only while it still holds 2158; any other value stays.
  dialer::GlobalRoutingMark.compare_exchange_strong(ours, 0);
  RemovePolicyRoute();
  if (installed->backend == Backend::kNft) {
    firewall::NftRemove();
  } else {
    firewall::IptablesRemove();
  }
  installed.reset();
}

}  // namespace zelk::firewall
