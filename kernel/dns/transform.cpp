/*
 * Turns name server records into upstream clients, in the order of the list. Each record's Net
 * picks the constructor, and each client made is then wrapped according to the record's Params; a
 * record that yields an error is logged and left out.
 */
#include "kernel/common/log/log.h"
#include "kernel/dns/clients.h"
#include "kernel/dns/dhcp.h"
#include "kernel/dns/doh.h"
#include "kernel/dns/doq.h"
#include "kernel/dns/dot.h"
#include "kernel/dns/system.h"

namespace zelk::dns {
namespace {

// The upstream of one record by its kind.
Result<ClientPtr> transformOne(const NameServer& s, const resolver::ResolverPtr& r) {
  if (s.Net == "tls") return ClientPtr(newDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "dhcp") return ClientPtr(newDHCPClient(s.Addr));
  if (s.Net == "https") return newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
  if (s.Net == "quic") return ClientPtr(newDoQ(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "system") return ClientPtr(newSystemClient());
  if (s.Net == "rcode") return newRCodeClient(s.Addr);
  if (s.Net == "tailscale") return newTailscaleClient(s.Addr);
  // Any other Net, an unknown one included, is passed on to newClient as it is.
  return newClient(s.Addr, r, s.Net, s.Params, s.ProxyAdapter, s.ProxyName);
}

}  // namespace

std::vector<ClientPtr> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    auto c = transformOne(s, r);
    if (!c) {
      log::Warnln("[DNS] skip nameserver: {}", c.error().Message());
      // One bad record does not cost the others, but the result can be shorter than servers, even
      // empty, so indexes need not match.
      continue;
    }
    out.push_back(rewrapClient(std::move(*c), s.Params));
  }
  return out;
}

}  // namespace zelk::dns
