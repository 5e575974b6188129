// Test support: kdig from knot-dnsutils, a DNS over TLS and HTTPS client of its own, asked
// once; its short answer comes back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zelk::dns::testing {

inline bool HaveKdig() { return ::access("/usr/bin/kdig", X_OK) == 0; }

// options: the transport, e.g. "+tls +tls-ca=ca.pem" or "+https-get=/dns-query ...".
inline std::string KdigShort(int port, const std::string& options, const std::string& question) {
  const std::string cmd = "/usr/bin/kdig @127.0.0.1 -p " + std::to_string(port) + " " + options +
                          " +short +timeout=3 +retry=0 " + question + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zelk::dns::testing
