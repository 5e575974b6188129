// The nftables form: one inet table, replaced as a whole in one transaction.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kernel/tun/redirect/redirect.h"

namespace zelk::tun::redirect {
namespace {

std::string Elements(const std::vector<cidr::IpPrefix>& all, bool v6) {
  std::vector<std::string> out;
  for (const auto& p : all)
    if (p.Addr.is_v6() == v6) out.push_back(p.String());
  return fmt::format("{}", fmt::join(out, ", "));
}

std::string SetElements(const Options& o, std::string_view set, const std::vector<cidr::IpPrefix>& all, bool v6) {
  const auto e = Elements(all, v6);
  if (e.empty()) return "";
  return fmt::format("add element inet {} {} {{ {} }}\n", o.tableName, set, e);
}

// Marks what enters the device: excluded destinations pass, routed ones get the input mark.
std::string SelectRules(const Options& o) {
  std::string t;
  t += "ip daddr @exclude4 return\nip6 daddr @exclude6 return\n";
  if (o.haveRouteSets) {
    t += fmt::format("ip daddr @route4 meta mark set {0}\nip6 daddr @route6 meta mark set {0}\n", o.inputMark);
  } else {
    t += fmt::format("meta mark set {}\n", o.inputMark);
  }
  return t;
}

std::string Ranges(const std::vector<std::pair<uint32_t, uint32_t>>& list) {
  std::vector<std::string> out;
  for (const auto& [from, to] : list) out.push_back(from == to ? std::to_string(from) : fmt::format("{}-{}", from, to));
  return fmt::format("{{ {} }}", fmt::join(out, ", "));
}

std::string Names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back("\"" + n + "\"");
  return fmt::format("{{ {} }}", fmt::join(out, ", "));
}

// What the routing filters keep off the device, for traffic the firewall marks itself.
std::string FilterRules(const Options& o, bool local) {
  std::string t;
  if (local) {
    if (!o.excludeUID.empty()) t += fmt::format("meta skuid {} return\n", Ranges(o.excludeUID));
    if (!o.includeUID.empty()) t += fmt::format("meta skuid != {} return\n", Ranges(o.includeUID));
  }
  if (!o.excludeSrcPort.empty())
    t += fmt::format("meta l4proto {{ tcp, udp }} th sport {} return\n", Ranges(o.excludeSrcPort));
  if (!o.excludeDstPort.empty())
    t += fmt::format("meta l4proto {{ tcp, udp }} th dport {} return\n", Ranges(o.excludeDstPort));
  if (local) {
    if (LocalTrafficKeptOff(o)) t += "return\n";
  } else {
    if (!o.excludeInterface.empty()) t += fmt::format("iifname {} return\n", Names(o.excludeInterface));
    if (!o.includeInterface.empty()) t += fmt::format("iifname != {} return\n", Names(o.includeInterface));
  }
  return t;
}

std::string MacRules(const Options& o) {
  std::string t;
  const auto exclude = EthernetAddresses(o.excludeMAC);
  const auto include = EthernetAddresses(o.includeMAC);
  if (!exclude.empty()) {
    t += fmt::format("meta iiftype ether ether saddr {{ {} }} meta mark set {} return\n", fmt::join(exclude, ", "),
                     o.outputMark);
  }
  if (!include.empty()) {
    t += fmt::format("meta iiftype ether ether saddr != {{ {} }} meta mark set {} return\n", fmt::join(include, ", "),
                     o.outputMark);
  }
  return t;
}

}  // namespace

// Every value written here is a number, a parsed prefix or address, or a checked name.
std::string NftScript(const Options& o, const std::vector<cidr::IpPrefix>& route,
                      const std::vector<cidr::IpPrefix>& exclude) {
  const std::string& table = o.tableName;
  const std::string dev = "\"" + o.tunName + "\"";
  std::string t;
  // Creating the table before deleting it makes the deletion safe when it does not exist.
  t += fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n", table);
  if (o.markMode) {
    for (const char* name : {"route4", "exclude4"})
      t += fmt::format("set {} {{ type ipv4_addr; flags interval; }}\n", name);
    for (const char* name : {"route6", "exclude6"})
      t += fmt::format("set {} {{ type ipv6_addr; flags interval; }}\n", name);
  }

  const std::string mac = MacRules(o);
  if (!mac.empty() || o.markMode) {
    t += "chain prerouting {\ntype filter hook prerouting priority mangle; policy accept;\n";
    t += fmt::format("iifname {} return\n", dev);
    t += mac;
    if (o.markMode) t += "fib daddr type local return\n" + FilterRules(o, false) + SelectRules(o);
    t += "}\n";
  }
  if (o.markMode) {
    t += "chain output {\ntype route hook output priority mangle; policy accept;\n";
    t += fmt::format("meta mark {} return\n", o.outputMark);
    t += "fib daddr type local return\n" + FilterRules(o, true) + SelectRules(o);
    t += "}\n";
  }
  // After routing: what the routing rules sent into the device is taken by our listener. A
  // packet rerouted by its mark still shows the interface of its first route here, so in mark
  // mode the mark itself tells.
  t += "chain output_redirect {\ntype nat hook output priority -100; policy accept;\n";
  if (o.markMode) {
    t += fmt::format("meta mark != {} return\n", o.inputMark);
  } else {
    t += fmt::format("oifname != {} return\n", dev);
  }
  if (o.redirectPort4 != 0) t += fmt::format("meta nfproto ipv4 meta l4proto tcp redirect to :{}\n", o.redirectPort4);
  if (o.redirectPort6 != 0) t += fmt::format("meta nfproto ipv6 meta l4proto tcp redirect to :{}\n", o.redirectPort6);
  t += "}\n}\n";
  if (o.markMode) {
    t += SetElements(o, "route4", route, false) + SetElements(o, "route6", route, true);
    t += SetElements(o, "exclude4", exclude, false) + SetElements(o, "exclude6", exclude, true);
  }
  return t;
}

std::string NftSetUpdate(const Options& o, const std::vector<cidr::IpPrefix>& route,
                         const std::vector<cidr::IpPrefix>& exclude) {
  std::string t;
  for (const char* name : {"route4", "route6", "exclude4", "exclude6"})
    t += fmt::format("flush set inet {} {}\n", o.tableName, name);
  t += SetElements(o, "route4", route, false) + SetElements(o, "route6", route, true);
  t += SetElements(o, "exclude4", exclude, false) + SetElements(o, "exclude6", exclude, true);
  return t;
}

std::vector<std::string> EthernetAddresses(const std::vector<std::vector<uint8_t>>& macs) {
  std::vector<std::string> out;
  for (const auto& m : macs) {
    if (m.size() != 6) continue;
    out.push_back(fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]));
  }
  return out;
}

}  // namespace zelk::tun::redirect
