/*
 * Installs, updates and removes the auto-redirect rules by feeding generated scripts to nft or to
 * the iptables restore tools. New checks the names and settles the back end for the object's
 * lifetime; Start clears leftovers, collects the prefixes and applies the full script.
 * UpdateRouteAddressSet then replaces only the set contents, and Close, also run by the
 * destructor, removes the rules. The started flag ties these together: updates and Close do
 * nothing unless Start has run.
 */
#include "kernel/tun/redirect/redirect.h"

#include <algorithm>
#include <array>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/log.h"
#include "kernel/component/firewall/rules.h"

namespace zelk::tun::redirect {
namespace {

namespace fw = firewall;

struct Family {
  bool v6;
  const char* save;
  const char* restore;
  const char* probe;
};
// The restore tools handle one address family each, so the iptables back end walks this table and
// runs once per family.
constexpr std::array<Family, 2> kFamilies = {{{false, "iptables-save", "iptables-restore", "iptables"},
                                              {true, "ip6tables-save", "ip6tables-restore", "ip6tables"}}};

bool Available(const Family& f) { return fw::RunQuiet({f.probe, "-V"}); }

// nft -f - or one of the restore tools (without flushing what is not ours).
Result<void> Apply(const std::string& tool, const std::string& script) {
  const bool nft = tool == "nft";
  const std::vector<std::string> argv =
      nft ? std::vector<std::string>{"nft", "-f", "-"} : std::vector<std::string>{tool, "--noflush"};
  log::Debugln("[TUN] {} {}\n{}", argv[0], argv[1], script);
  auto r = cmd::ExecWithInput(argv, script);
  if (!r) return Failf("{}: {}", tool, r.error().Message());
  return {};
}

// For updates while running, where no caller takes an error: a failure is only logged.
void ApplyOrWarn(const std::string& tool, const std::string& script) {
  if (auto r = Apply(tool, script); !r) log::Warnln("[TUN] auto-redirect update: {}", r.error().Message());
}

}  // namespace

std::vector<cidr::IpPrefix> Collect(const std::vector<cidr::IpPrefix>& fixed, const std::vector<AddressSet>& sets) {
  cidr::IpCidrSet all;
  for (const auto& p : fixed) (void)all.AddIpCidr(p);
  // Null entries are skipped, so a caller may pass a set that has no contents yet.
  for (const auto& s : sets)
    if (s) s->Foreach([&](const cidr::IpPrefix& p) { return all.AddIpCidr(p).has_value(); });
  std::vector<cidr::IpPrefix> out;
  if (!all.Merge()) return out;
  all.Foreach([&](const cidr::IpPrefix& p) {
    out.push_back(p);
    return true;
  });
  return out;
}

// An exclude list naming "lo" keeps local traffic off, and so does a non-empty include list
// without it. Including {"eth0"} gives true, {"lo", "eth0"} gives false, and two empty lists give
// false.
bool LocalTrafficKeptOff(const Options& o) {
  auto has = [](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), "lo") != names.end();
  };
  return has(o.excludeInterface) || (!o.includeInterface.empty() && !has(o.includeInterface));
}

Result<std::unique_ptr<AutoRedirect>> AutoRedirect::New(Options o) {
  // These names go into the scripts as they are, so a name that could change a rule's meaning has
  // to be refused before any script is built.
  if (!fw::IsInterfaceName(o.tunName)) return Failf("tun device name {:?} cannot be used in firewall rules", o.tunName);
  if (!fw::IsInterfaceName(o.tableName)) return Failf("table name {:?} cannot be used in firewall rules", o.tableName);
  for (const auto* list : {&o.includeInterface, &o.excludeInterface})
    for (const auto& name : *list)
      if (!fw::IsInterfaceName(name)) return Failf("interface name {:?} cannot be used in firewall rules", name);
  // EthernetAddresses drops what is not 6 bytes long, so differing totals show that something was
  // left out: three addresses, one of them 8 bytes long, compare as 3 against 2.
  if (o.excludeMAC.size() + o.includeMAC.size() !=
      EthernetAddresses(o.excludeMAC).size() + EthernetAddresses(o.includeMAC).size()) {
    log::Warnln("[TUN] auto-redirect matches Ethernet addresses only; longer hardware addresses are left out");
  }
  Backend b = Backend::kIptables;
  if (!o.disableNftables && fw::NftAvailable()) b = Backend::kNftables;
  if (b == Backend::kIptables) {
    // Only the families the device carries need their tool; a machine without ip6tables still
    // works for an IPv4-only device.
    for (const auto& f : kFamilies) {
      if ((f.v6 ? o.inet6 : o.inet4) && !Available(f)) return Failf("neither nftables nor {} is available", f.probe);
    }
  }
  return std::unique_ptr<AutoRedirect>(new AutoRedirect(std::move(o), b));
}

AutoRedirect::~AutoRedirect() { (void)Close(); }

// Both back ends: a process killed while using the other one leaves its rules too.
void AutoRedirect::RemoveAll() const {
  // The result is ignored because the table is often not there.
  if (fw::NftAvailable()) fw::RunQuiet({"nft", "delete", "table", "inet", o_.tableName});
  const std::array<std::string, 7> chains = {"_mark_in", "_mark_in_mac", "_mark_out", "_select",
                                             "_route",   "_exclude",     "_redirect"};
  const std::string& table = o_.tableName;
  // The rest of the name must equal a suffix exactly. With table "pardus", pardus_route is ours,
  // while pardus2_route leaves "2_route" and is not touched.
  auto ours = [&](std::string_view name) {
    if (!name.starts_with(table)) return false;
    for (const auto& c : chains)
      if (name.substr(table.size()) == c) return true;
    return false;
  };
  for (const auto& f : kFamilies)
    if (Available(f)) fw::RemoveOwnRules(f.save, f.restore, ours, table);
}

Result<void> AutoRedirect::Start(uint16_t port4, uint16_t port6, const std::vector<AddressSet>& route,
                                 const std::vector<AddressSet>& exclude) {
  o_.redirectPort4 = port4;
  o_.redirectPort6 = port6;
  RemoveAll();
  // Set before anything is applied, so that Close also cleans up after a Start that failed
  // halfway, for example with IPv4 installed and IPv6 refused.
  started_ = true;
  const auto r = Collect(o_.routeAddress, route);
  const auto e = Collect(o_.routeExcludeAddress, exclude);
  // One inet table serves both families, so nftables needs a single script.
  if (backend_ == Backend::kNftables) return Apply("nft", NftScript(o_, r, e));
  for (const auto& f : kFamilies) {
    if (!(f.v6 ? o_.inet6 : o_.inet4)) continue;
    if (auto done = Apply(f.restore, IptablesScript(o_, f.v6, r, e)); !done) return done;
  }
  return {};
}

void AutoRedirect::UpdateRouteAddressSet(const std::vector<AddressSet>& route, const std::vector<AddressSet>& exclude) {
  // Outside mark mode the scripts declare no sets, so there is nothing to replace.
  if (!started_ || !o_.markMode) return;
  const auto r = Collect(o_.routeAddress, route);
  const auto e = Collect(o_.routeExcludeAddress, exclude);
  if (backend_ == Backend::kNftables) return ApplyOrWarn("nft", NftSetUpdate(o_, r, e));
  for (const auto& f : kFamilies)
    if (f.v6 ? o_.inet6 : o_.inet4) ApplyOrWarn(f.restore, IptablesSetUpdate(o_, f.v6, r, e));
}

Result<void> AutoRedirect::Close() {
  if (!started_) return {};
  started_ = false;
  RemoveAll();
  return {};
}

}  // namespace zelk::tun::redirect
