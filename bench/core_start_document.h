// Generated kernel configuration documents for the core start benchmark: a mixed port and
// `proxies` proxies in one select group, then `rules` rules of the common kinds that target
// the group, single proxies, DIRECT and REJECT, ended by MATCH.
#pragma once

#include <string>

#include <fmt/format.h>

namespace zelk::bench {

inline std::string CoreStartDocument(int mixedPort, int proxies, int rules) {
  std::string doc = fmt::format(
      "mixed-port: {}\n"
      "allow-lan: false\n"
      "mode: rule\n"
      "log-level: warning\n"
      "ipv6: false\n"
      "geo-auto-update: false\n",
      mixedPort);
  if (proxies > 0) {
    doc += "proxies:\n";
    for (int i = 0; i < proxies; ++i) {
      // The outbound kinds that dial nothing at start; the document shape is what the parse
      // and apply pay for.
      doc += fmt::format("  - {{name: \"node-{:04}\", type: direct, udp: true}}\n", i);
    }
    doc += "proxy-groups:\n  - name: Proxy\n    type: select\n    proxies:\n";
    for (int i = 0; i < proxies; ++i) doc += fmt::format("      - node-{:04}\n", i);
  }
  if (rules > 0) {
    const std::string group = proxies > 0 ? "Proxy" : "DIRECT";
    doc += "rules:\n";
    for (int i = 0; i < rules; ++i) {
      const std::string target = i % 7 == 0                    ? "DIRECT"
                                 : i % 11 == 0                 ? "REJECT"
                                 : (i % 5 == 0 && proxies > 0) ? fmt::format("node-{:04}", i % proxies)
                                                               : group;
      switch (i % 6) {
        case 0:
          doc += fmt::format("  - DOMAIN-SUFFIX,s{}.example.com,{}\n", i, target);
          break;
        case 1:
          doc += fmt::format("  - DOMAIN,host{}.example.net,{}\n", i, target);
          break;
        case 2:
          doc += fmt::format("  - DOMAIN-KEYWORD,kw{},{}\n", i, target);
          break;
        case 3:
          doc += fmt::format("  - IP-CIDR,10.{}.{}.0/24,{},no-resolve\n", (i >> 8) & 255, i & 255, target);
          break;
        case 4:
          // 2001:db8:<i>::/48 while i fits a group, the next groups' prefixes after that.
          doc += fmt::format("  - IP-CIDR6,2001:{:x}:{:x}::/48,{},no-resolve\n", 0xdb8 + (i >> 16), i & 0xffff, target);
          break;
        default:
          doc += fmt::format("  - DST-PORT,{},{}\n", 1024 + i % 60000, target);
          break;
      }
    }
    doc += "  - MATCH," + group + "\n";
  }
  return doc;
}

}  // namespace zelk::bench
