// The nftables form: one table of our own in one script, applied in one transaction, so the
// rules are either all there or not at all, and removal is deleting the table.
#include <fmt/format.h>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/log.h"
#include "kernel/component/firewall/rules.h"

namespace zelk::firewall {
namespace {

std::string ReturnSet(const Settings& s) {
  std::string set;
  for (const auto& p : s.bypass) set += p.String() + ", ";
  for (auto net : LocalNetworks()) set += std::string(net) + ", ";
  set.resize(set.size() - 2);
  return "ip daddr { " + set + " } return\n";
}

// Rules in a chain are tried from top to bottom, so the exemptions must stand above the lines that
// mark or divert. Literal braces are doubled only in strings that go through fmt::format.
std::string NftScript(const Settings& s) {
  const std::string mark(kMark);
  const std::string own = Hex(s.ownMark);
  const std::string ifname = "\"" + s.interfaceName + "\"";  // validated: no quote inside
  std::string t;
  // Creating the table before deleting it makes the deletion safe when it does not exist.
  t += fmt::format("table ip {0}\ndelete table ip {0}\ntable ip {0} {{\n", kNftTable);

  t += fmt::format("chain divert {{\nmeta mark set {} accept\n}}\n", mark);

  t += "chain prerouting {\ntype filter hook prerouting priority mangle; policy accept;\n";
  t += fmt::format("ip saddr {} return\n", kDockerNet);
  // Accepting DNS ends only this chain; the packet still reaches the nat chain below, which
  // redirects it.
  if (s.dnsRedirect) t += "udp dport 53 accept\ntcp dport 53 accept\n";
  t += "fib daddr type local return\n";
  t += ReturnSet(s);
  // Packets that already belong to a transparent socket only need the mark, so they leave before
  // the tproxy line.
  t += "meta l4proto { tcp, udp } socket transparent 1 jump divert\n";
  t += fmt::format("meta l4proto {{ tcp, udp }} meta mark set meta mark or {0} tproxy to :{1} accept\n", mark,
                   s.tproxyPort);
  t += "}\n";

  // Tproxy works only in prerouting. A `route` chain has a packet routed again when its mark
  // changes, so local traffic marked here follows the policy route and comes back in through
  // prerouting.
  t += "chain output {\ntype route hook output priority mangle; policy accept;\n";
  t += fmt::format("oifname != {} return\n", ifname);
  // Without this line the dialer's own connections would be diverted to the listener again, in a
  // loop.
  t += fmt::format("meta mark {} return\n", own);
  if (s.dnsRedirect) t += "udp dport { 53, 123, 137 } accept\ntcp dport 53 accept\n";
  t += "fib daddr type { local, broadcast } return\n";
  t += ReturnSet(s);
  t += fmt::format("meta l4proto {{ tcp, udp }} meta mark set {}\n", mark);
  t += "}\n";

  if (!s.IsLoopback()) {
    t += "chain forward {\ntype filter hook forward priority filter; policy accept;\n";
    t += fmt::format("oifname {0} ct state related,established accept\noifname {0} accept\n", ifname);
    t += fmt::format("iifname {0} oifname != {0} accept\niifname {0} oifname {0} accept\n", ifname);
    t += "}\n";
    t += "chain postrouting {\ntype nat hook postrouting priority srcnat; policy accept;\n";
    // Only forwarded traffic is masqueraded; packets with a source address of this machine keep
    // it.
    t += fmt::format("oifname {} fib saddr type != local masquerade\n", ifname);
    t += "}\n";
  }

  if (s.dnsRedirect) {
    t += "chain dns_prerouting {\ntype nat hook prerouting priority dstnat; policy accept;\n";
    t += fmt::format(
        "ip saddr != {} ip daddr != 127.0.0.0/8 meta l4proto {{ tcp, udp }} th dport 53 "
        "redirect to :{}\n",
        kDockerNet, s.dnsPort);
    t += "}\n";
    // A chain without a hook, entered only by the jump from dns_output_hook. That jump has already
    // selected port 53, so the redirect need not test it. The own-mark return lets the kernel's
    // own queries out.
    t += "chain dns_output {\n";
    t += fmt::format("meta mark {} return\nip saddr {} return\n", own, kDockerNet);
    t += fmt::format("meta l4proto {{ tcp, udp }} redirect to :{}\n", s.dnsPort);
    t += "}\n";
    t += "chain dns_output_hook {\ntype nat hook output priority -100; policy accept;\n";
    t += "meta l4proto { tcp, udp } th dport 53 jump dns_output\n}\n";
  }
  t += "}\n";
  return t;
}

}  // namespace

bool NftAvailable() { return RunQuiet({"nft", "--version"}); }

// A failure is logged but not returned, so the caller goes on as if the rules were in place.
void NftInstall(const Settings& s) {
  const std::string script = NftScript(s);
  log::Debugln("[IPTABLES] nft -f -\n{}", script);
  auto r = cmd::ExecWithInput({"nft", "-f", "-"}, script);
  if (!r) log::Warnln("[IPTABLES] exec cmd: {}", r.error().Message());
}

void NftRemove() { RunQuiet({"nft", "delete", "table", "ip", std::string(kNftTable)}); }

}  // namespace zelk::firewall
