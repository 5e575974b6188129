// The kernel's resolver facade: the resolver interface, the process-wide resolver slots that
// the DNS apply fills (all empty while the kernel's DNS is off), the hosts slot, the IPv6 and
// IP4P switches, and the lookups that every dialer resolves host names with. Where no usable
// resolver is given the lookups fall back to the system resolver (system.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"

namespace zelk::resolver {

using IPAddr = netio::IPAddr;
using Bytes = std::vector<std::byte>;
template <class T>
using Task = boost::asio::awaitable<T>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // One DNS exchange: a query message in wire form answered by a message in wire form.
  virtual Task<Result<Bytes>> ExchangeContext(Context ctx, Bytes query) = 0;
  // True when the resolver is usable (it has servers to ask).
  virtual bool Invalid() const = 0;
  // Both families; an empty answer is an error.
  virtual Task<Result<std::vector<IPAddr>>> LookupIP(Context ctx, std::string host) = 0;
  virtual Task<Result<std::vector<IPAddr>>> LookupIPv4(Context ctx, std::string host) = 0;
  virtual Task<Result<std::vector<IPAddr>>> LookupIPv6(Context ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  // The ECHConfigList of the host's HTTPS record.
  virtual Task<Result<Bytes>> ResolveECH(Context ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// The hosts entries of a name, as the hosts table (configuration and system file) holds them.
class HostsTable {
 public:
  virtual ~HostsTable() = default;
  // The addresses of the name; empty when it has none.
  virtual std::vector<IPAddr> Lookup(const std::string& host) const = 0;
};
using HostsTablePtr = std::shared_ptr<const HostsTable>;

// ---- Process-wide slots, read at every lookup.
// The main resolvers.
inline atomic::TypedValue<ResolverPtr> MainResolverHook;
// The direct-nameserver resolver when it has servers, else the main one.
inline atomic::TypedValue<ResolverPtr> DirectResolverHook;
// The resolver of proxy server names: the dialer's default.
inline atomic::TypedValue<ResolverPtr> ProxyServerResolverHook;
// The system resolver used when a given resolver is not usable; when empty the built-in
// one (SystemResolver()) answers.
inline atomic::TypedValue<ResolverPtr> SystemResolverHook;
// The hosts table; none while no table is installed.
inline atomic::TypedValue<HostsTablePtr> DefaultHosts;
// The kernel's IPv6 switch: off makes the dual lookups IPv4-only. Set from the general
// settings whenever they are applied.
inline atomic::Bool DisableIPv6{false};
inline atomic::Bool& IPv6Disabled = DisableIPv6;
// The `dialer-ip4p-convert` switch.
inline atomic::Bool EnableIP4PConvert{false};

// The one bound of every upstream group exchange, resolver exchange and background refresh.
inline constexpr Duration DNSQueryTimeout = std::chrono::seconds(5);

// "couldn't find ip", "ip version error" and "ipv6 disabled", told apart by their text like
// the tunnel's own.
Error ErrIPNotFound();
Error ErrIPVersion();
Error ErrIPv6Disabled();

// The main and the system resolver drop their caches (ClearCache) or pooled upstream
// connections (ResetConnection), each in a task of its own; the call returns at once.
void ClearCache();
void ResetConnection();

// ResolveIPWithResolver with the main resolver.
Task<Result<IPAddr>> ResolveIP(Context ctx, std::string host);

// The addresses split by family (a mapped address counts as IPv4 and stays as it is).
std::pair<std::vector<IPAddr>, std::vector<IPAddr>> SortationAddr(const std::vector<IPAddr>& ips);

// Switches the IP4P conversion of LookupIP4P.
void SetIP4PEnable(bool enable);

// The system resolver of the slot, else the built-in one.
ResolverPtr CurrentSystemResolver();

// Hosts entries, else the usable resolver (IPv4-only with IPv6 off), else with IPv6 off the
// IPv4 lookup, else an IP literal (a mapped one in IPv4 form), else the system resolver.
Task<Result<std::vector<IPAddr>>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r);
// The IPv4 hosts entries, else an IP literal (an IPv6 one is "ip version error"), else the
// usable resolver's IPv4 lookup, else the system resolver's.
Task<Result<std::vector<IPAddr>>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<IPAddr>>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);

// One address at random: IPv4 first, then IPv6; "couldn't find ip: <host>" when none.
Task<Result<IPAddr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r);

// The given resolver's ResolveECH when it is usable, else the system resolver's.
Task<Result<Bytes>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r);

// With the IP4P switch on, an IPv6 address 2001:0000:... carries an IPv4 address in its last
// four bytes and a port in bytes 10 and 11: those are returned instead. Everything else (and
// the empty address) comes back unchanged.
std::pair<std::optional<IPAddr>, std::string> LookupIP4P(std::optional<IPAddr> addr, std::string port);

}  // namespace zelk::resolver
