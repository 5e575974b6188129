// The iptables form: chains of our own in mangle and nat, entered from the built-in chains by
// rules that carry our comment. Each change is one iptables-restore script, applied per table
// in one transaction. Removal finds our rules in iptables-save's listing, so a set left by a
// killed process is removed as well as our own.
#include <fmt/format.h>

#include <sstream>

#include "kernel/common/cmd/cmd.h"
#include "kernel/common/log/log.h"
#include "kernel/component/firewall/rules.h"

namespace zelk::firewall {
namespace {

// Our chains; other chains of similar names (the TUN inbound's) are not ours to touch.
bool IsOurChain(std::string_view name) {
  return name == "pardus_prerouting" || name == "pardus_divert" || name == "pardus_output" ||
         name == "pardus_dns_output";
}

// A rule in a built-in chain: tagged so that removal can find it.
std::string Tagged(std::string_view rule) { return firewall::Tagged(rule, kRuleTag); }

std::string LocalNetworkRules(std::string_view chain, const Settings& s) {
  std::string out;
  for (const auto& p : s.bypass) out += fmt::format("-A {} -d {} -j RETURN\n", chain, p.String());
  for (auto net : LocalNetworks()) out += fmt::format("-A {} -d {} -j RETURN\n", chain, net);
  return out;
}

// Every value written here is a number, a parsed network or a validated interface name.
std::string IptablesScript(const Settings& s) {
  const std::string_view mark = kMark;
  const std::string own = Hex(s.ownMark);
  const std::string& dev = s.interfaceName;
  std::string t;

  if (!s.IsLoopback()) {
    t += "*filter\n";
    t += Tagged(fmt::format("-A FORWARD -o {} -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT", dev));
    t += Tagged(fmt::format("-A FORWARD -o {} -j ACCEPT", dev));
    t += Tagged(fmt::format("-A FORWARD -i {0} ! -o {0} -j ACCEPT", dev));
    t += Tagged(fmt::format("-A FORWARD -i {0} -o {0} -j ACCEPT", dev));
    t += "COMMIT\n";
  }

  // Declaring a chain creates it or empties it.
  t += "*mangle\n:pardus_divert - [0:0]\n:pardus_prerouting - [0:0]\n:pardus_output - [0:0]\n";
  t += fmt::format("-A pardus_divert -j MARK --set-mark {}\n-A pardus_divert -j ACCEPT\n", mark);
  t += fmt::format("-A pardus_prerouting -s {} -j RETURN\n", kDockerNet);
  if (s.dnsRedirect) {
    t += "-A pardus_prerouting -p udp --dport 53 -j ACCEPT\n-A pardus_prerouting -p tcp --dport 53 -j ACCEPT\n";
  }
  t += "-A pardus_prerouting -m addrtype --dst-type LOCAL -j RETURN\n";
  t += LocalNetworkRules("pardus_prerouting", s);
  for (const char* proto : {"tcp", "udp"})
    t += fmt::format("-A pardus_prerouting -p {} -m socket -j pardus_divert\n", proto);
  for (const char* proto : {"tcp", "udp"}) {
    t += fmt::format("-A pardus_prerouting -p {0} -j TPROXY --on-port {1} --tproxy-mark {2}/{2}\n", proto, s.tproxyPort,
                     mark);
  }
  t += Tagged("-A PREROUTING -j pardus_prerouting");

  t += fmt::format("-A pardus_output -m mark --mark {} -j RETURN\n", own);
  if (s.dnsRedirect) {
    t += "-A pardus_output -p udp -m multiport --dports 53,123,137 -j ACCEPT\n";
    t += "-A pardus_output -p tcp --dport 53 -j ACCEPT\n";
  }
  t += "-A pardus_output -m addrtype --dst-type LOCAL -j RETURN\n";
  t += "-A pardus_output -m addrtype --dst-type BROADCAST -j RETURN\n";
  t += LocalNetworkRules("pardus_output", s);
  for (const char* proto : {"tcp", "udp"})
    t += fmt::format("-A pardus_output -p {} -j MARK --set-mark {}\n", proto, mark);
  t += Tagged(fmt::format("-I OUTPUT -o {} -j pardus_output", dev));
  t += "COMMIT\n";

  if (s.dnsRedirect || !s.IsLoopback()) {
    t += "*nat\n";
    if (s.dnsRedirect) {
      t += ":pardus_dns_output - [0:0]\n";
      for (const char* proto : {"tcp", "udp"}) {
        t += Tagged(fmt::format("-I PREROUTING ! -s {} ! -d 127.0.0.0/8 -p {} --dport 53 -j REDIRECT --to {}",
                                kDockerNet, proto, s.dnsPort));
      }
    }
    if (!s.IsLoopback()) {
      t += Tagged(fmt::format("-A POSTROUTING -o {} -m addrtype ! --src-type LOCAL -j MASQUERADE", dev));
    }
    if (s.dnsRedirect) {
      t += fmt::format("-A pardus_dns_output -m mark --mark {} -j RETURN\n", own);
      t += fmt::format("-A pardus_dns_output -s {} -j RETURN\n", kDockerNet);
      for (const char* proto : {"udp", "tcp"}) {
        t += fmt::format("-A pardus_dns_output -p {} -j REDIRECT --to-ports {}\n", proto, s.dnsPort);
      }
      for (const char* proto : {"tcp", "udp"})
        t += Tagged(fmt::format("-I OUTPUT -p {} --dport 53 -j pardus_dns_output", proto));
    }
    t += "COMMIT\n";
  }
  return t;
}

}  // namespace

bool IptablesAvailable() { return RunQuiet({"iptables", "-V"}); }

void IptablesInstall(const Settings& s) { Restore("iptables-restore", IptablesScript(s)); }

void IptablesRemove() { RemoveOwnRules("iptables-save", "iptables-restore", IsOurChain, kRuleTag); }

void Restore(std::string_view restore, const std::string& script) {
  log::Debugln("[IPTABLES] {} --noflush\n{}", restore, script);
  auto r = cmd::ExecWithInput({std::string(restore), "--noflush"}, script);
  if (!r) log::Warnln("[IPTABLES] exec cmd: {}", r.error().Message());
}

std::string Tagged(std::string_view rule, std::string_view tag) {
  const auto at = rule.find(" -j ");
  return fmt::format("{} -m comment --comment {}{}\n", rule.substr(0, at), tag, rule.substr(at));
}

void RemoveOwnRules(std::string_view save, std::string_view restore,
                    const std::function<bool(std::string_view)>& isOurChain, std::string_view tag) {
  std::string listing;
  if (!RunQuiet({std::string(save)}, &listing)) return;
  // Chains refer to each other: all are emptied before any is deleted.
  std::string script, flushes, deletes;
  bool any = false;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("*")) {
      script += line + "\n";
      flushes.clear();
      deletes.clear();
    } else if (line == "COMMIT") {
      script += flushes + deletes + "COMMIT\n";
    } else if (line.starts_with(":")) {
      std::string chain = line.substr(1, line.find(' ') - 1);
      if (isOurChain(chain)) {
        flushes += "-F " + chain + "\n";
        deletes += "-X " + chain + "\n";
        any = true;
      }
    } else if (line.starts_with("-A ")) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string w; in >> w;) words.push_back(w);
      if (words.size() < 2 || isOurChain(words[1])) continue;
      bool ours = false;
      for (size_t i = 2; i + 1 < words.size(); ++i) {
        ours =
            ours || (words[i] == "--comment" && words[i + 1] == tag) || (words[i] == "-j" && isOurChain(words[i + 1]));
      }
      if (!ours) continue;
      // The listing is iptables-restore's own input form: only the command changes.
      script += "-D" + line.substr(2) + "\n";
      any = true;
    }
  }
  if (any) Restore(restore, script);
}

}  // namespace zelk::firewall
