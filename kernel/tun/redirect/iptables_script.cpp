// The iptables form, one script per family: chains of our own named after the table, entered
// from the built-in chains by rules tagged with the table name. Sets are chains whose rules
// name one prefix each.
#include <fmt/format.h>

#include "kernel/component/firewall/rules.h"
#include "kernel/tun/redirect/redirect.h"

namespace zelk::tun::redirect {
namespace {

namespace fw = firewall;

// Each name is the table name plus a fixed suffix, so "pardus" gives pardus_mark_in, pardus_route
// and so on. AutoRedirect::RemoveAll finds the chains by the same suffixes, and by _mark_in_mac,
// so a suffix changed or added here must change there too, or cleanup leaves that chain behind.
struct Chains {
  std::string prerouting, output, select, route, exclude, redirect;
  explicit Chains(const std::string& table)
      : prerouting(table + "_mark_in"),
        output(table + "_mark_out"),
        select(table + "_select"),
        route(table + "_route"),
        exclude(table + "_exclude"),
        redirect(table + "_redirect") {}
};

// ACCEPT ends the table's walk for the packet, so an excluded destination stays unmarked.
std::string SetChains(const Options& o, const Chains& c, bool v6, const std::vector<cidr::IpPrefix>& route,
                      const std::vector<cidr::IpPrefix>& exclude) {
  std::string t = fmt::format(":{} - [0:0]\n:{} - [0:0]\n", c.route, c.exclude);
  // The lists mix both families, but iptables refuses an IPv6 prefix and ip6tables an IPv4 one, so
  // each script takes only its own.
  for (const auto& p : exclude)
    if (p.Addr.is_v6() == v6) t += fmt::format("-A {} -d {} -j ACCEPT\n", c.exclude, p.String());
  if (o.haveRouteSets) {
    for (const auto& p : route)
      if (p.Addr.is_v6() == v6)
        t += fmt::format("-A {} -d {} -j MARK --set-mark {}\n", c.route, p.String(), o.inputMark);
  } else {
    // Without route sets one unconditional rule marks whatever the exclude chain has let through.
    t += fmt::format("-A {} -j MARK --set-mark {}\n", c.route, o.inputMark);
  }
  return t;
}

// A range of one value is written as that value: (53, 53) gives "53". Otherwise the separator
// follows the match: the owner match takes "1000-1999", the port matches "1000:1999".
std::string Span(const std::pair<uint32_t, uint32_t>& r, char sep) {
  return r.first == r.second ? std::to_string(r.first) : fmt::format("{}{}{}", r.first, sep, r.second);
}

// The routing filters for traffic the firewall marks itself: what they keep off returns
// before `select` runs. Local traffic is filtered by user, forwarded traffic by interface.
std::string FilterRules(const Options& o, std::string_view chain, std::string_view select, bool local) {
  std::string t;
  // The owner match knows only packets made on this machine, so it must stay out of the forwarded
  // chain.
  if (local) {
    for (const auto& r : o.excludeUID)
      t += fmt::format("-A {} -m owner --uid-owner {} -j RETURN\n", chain, Span(r, '-'));
  }
  // --sport and --dport need a protocol in the same rule, so each port range becomes one rule for
  // tcp and one for udp.
  for (const char* proto : {"tcp", "udp"}) {
    for (const auto& r : o.excludeSrcPort)
      t += fmt::format("-A {} -p {} --sport {} -j RETURN\n", chain, proto, Span(r, ':'));
    for (const auto& r : o.excludeDstPort)
      t += fmt::format("-A {} -p {} --dport {} -j RETURN\n", chain, proto, Span(r, ':'));
  }
  if (local) {
    // This has to precede the includeUID rules: once local traffic is kept off as a whole, no user
    // range may bring it back.
    if (LocalTrafficKeptOff(o)) return t + fmt::format("-A {} -j RETURN\n", chain);
    if (o.includeUID.empty()) return t + fmt::format("-A {} -j {}\n", chain, select);
    // MARK does not end the walk, so a marked packet comes back from `select` and runs on to the
    // closing RETURN. A user in none of the ranges gets there unmarked.
    for (const auto& r : o.includeUID)
      t += fmt::format("-A {} -m owner --uid-owner {} -j {}\n", chain, Span(r, '-'), select);
    return t + fmt::format("-A {} -j RETURN\n", chain);
  }
  for (const auto& name : o.excludeInterface) t += fmt::format("-A {} -i {} -j RETURN\n", chain, name);
  if (o.includeInterface.empty()) return t + fmt::format("-A {} -j {}\n", chain, select);
  for (const auto& name : o.includeInterface) t += fmt::format("-A {} -i {} -j {}\n", chain, name, select);
  return t + fmt::format("-A {} -j RETURN\n", chain);
}

}  // namespace

std::string IptablesScript(const Options& o, bool v6, const std::vector<cidr::IpPrefix>& route,
                           const std::vector<cidr::IpPrefix>& exclude) {
  const Chains c(o.tableName);
  const std::string& dev = o.tunName;
  const uint16_t port = v6 ? o.redirectPort6 : o.redirectPort4;
  const auto excludeMac = EthernetAddresses(o.excludeMAC);
  const auto includeMac = EthernetAddresses(o.includeMAC);
  std::string t;

  // The test uses the formatted addresses, so a list holding only longer hardware addresses does
  // not create the mangle part.
  if (o.markMode || !excludeMac.empty() || !includeMac.empty()) {
    t += "*mangle\n" + fmt::format(":{} - [0:0]\n", c.prerouting);
    // Packets coming out of the device leave first, so they are never marked to go back into it.
    t += fmt::format("-A {} -i {} -j RETURN\n", c.prerouting, dev);
    for (const auto& m : excludeMac)
      t += fmt::format("-A {} -m mac --mac-source {} -j MARK --set-mark {}\n", c.prerouting, m, o.outputMark);
    // The side chain turns "none of these addresses" into rules: a listed address returns early,
    // and whatever reaches the end gets the output mark.
    if (!includeMac.empty()) {
      t += fmt::format(":{}_mac - [0:0]\n", c.prerouting);
      for (const auto& m : includeMac)
        t += fmt::format("-A {}_mac -m mac --mac-source {} -j RETURN\n", c.prerouting, m);
      t += fmt::format("-A {}_mac -j MARK --set-mark {}\n", c.prerouting, o.outputMark);
      t += fmt::format("-A {0} -j {0}_mac\n", c.prerouting);
    }
    // MARK lets the packet walk on, so this rule stops those just marked to pass by. Without it
    // `select` could overwrite the output mark with the input mark.
    t += fmt::format("-A {} -m mark --mark {} -j RETURN\n", c.prerouting, o.outputMark);
    if (o.markMode) {
      t += fmt::format(":{} - [0:0]\n:{} - [0:0]\n", c.select, c.output);
      t += SetChains(o, c, v6, route, exclude);
      t += fmt::format("-A {0} -j {1}\n-A {0} -j {2}\n", c.select, c.exclude, c.route);
      t += fmt::format("-A {} -m addrtype --dst-type LOCAL -j RETURN\n", c.prerouting);
      t += FilterRules(o, c.prerouting, c.select, false);
      // The kernel's own sockets carry the output mark; marking their packets for the device would
      // send them round in a loop.
      t += fmt::format("-A {} -m mark --mark {} -j RETURN\n", c.output, o.outputMark);
      t += fmt::format("-A {} -m addrtype --dst-type LOCAL -j RETURN\n", c.output);
      t += FilterRules(o, c.output, c.select, true);
      // Under --noflush this is appended to what OUTPUT already holds, so a second run without
      // RemoveAll would add a second jump.
      t += fw::Tagged(fmt::format("-A OUTPUT -j {}", c.output), o.tableName);
    }
    t += fw::Tagged(fmt::format("-A PREROUTING -j {}", c.prerouting), o.tableName);
    t += "COMMIT\n";
  }

  // Port 0 leaves out the nat part. If the mangle part is not needed either, the script is empty.
  if (port != 0) {
    t += "*nat\n" + fmt::format(":{} - [0:0]\n", c.redirect);
    // A packet rerouted by its mark still shows its first route's interface here.
    if (o.markMode) {
      t += fmt::format("-A {} -m mark ! --mark {} -j RETURN\n", c.redirect, o.inputMark);
    } else {
      t += fmt::format("-A {} ! -o {} -j RETURN\n", c.redirect, dev);
    }
    t += fmt::format("-A {} -p tcp -j REDIRECT --to-ports {}\n", c.redirect, port);
    t += fw::Tagged(fmt::format("-A OUTPUT -j {}", c.redirect), o.tableName);
    t += "COMMIT\n";
  }
  return t;
}

std::string IptablesSetUpdate(const Options& o, bool v6, const std::vector<cidr::IpPrefix>& route,
                              const std::vector<cidr::IpPrefix>& exclude) {
  // Declaring a chain empties it: both sets change in one transaction.
  return "*mangle\n" + SetChains(o, Chains(o.tableName), v6, route, exclude) + "COMMIT\n";
}

}  // namespace zelk::tun::redirect
