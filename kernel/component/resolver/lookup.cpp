/*
 * Turns host names into addresses for callers that may or may not hold a usable resolver. The
 * hosts table comes first, then address literals or the given resolver, and the system resolver is
 * the last resort. The Lookup functions give whole lists; the Resolve functions for addresses
 * await one of them and pick a random address from the preferred family. The slots and switches
 * are process-wide and loaded anew on each call, so a change reaches later lookups without a
 * restart.
 */
#include <thread>

#include <fmt/format.h>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/common/utils/random.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/component/resolver/system.h"

namespace zelk::resolver {
namespace {

IPAddr Unmapped(const IPAddr& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

std::vector<IPAddr> HostsEntries(const std::string& host) {
  // The loaded pointer keeps this table alive even if the slot is given another one during the
  // lookup.
  auto table = DefaultHosts.Load();
  if (!table) return {};
  return table->Lookup(host);
}

std::vector<IPAddr> OfFamily(const std::vector<IPAddr>& ips, bool v4) {
  std::vector<IPAddr> out;
  for (const auto& ip : ips) {
    if (Unmapped(ip).is_v4() == v4) out.push_back(v4 ? Unmapped(ip) : ip);
  }
  return out;
}

std::optional<IPAddr> Literal(const std::string& host) {
  auto ip = netio::ParseIP(host);
  if (!ip) return std::nullopt;
  return Unmapped(*ip);
}

// Arguments are taken by value because the coroutine may be suspended long after its caller's
// variables are gone.
Task<Result<std::vector<IPAddr>>> LookupFamily(Context ctx, std::string host, ResolverPtr r, bool v4) {
  if (!v4 && DisableIPv6.Load()) co_return Fail(ErrIPv6Disabled());
  // Hosts entries of the other family alone do not end the lookup: a name with only IPv4 entries
  // still goes on to the resolver when IPv6 is asked for.
  if (auto hosts = OfFamily(HostsEntries(host), v4); !hosts.empty()) co_return hosts;
  if (auto ip = Literal(host)) {
    if (ip->is_v4() != v4) co_return Fail(ErrIPVersion());
    co_return std::vector<IPAddr>{*ip};
  }
  if (!Usable(r)) r = CurrentSystemResolver();
  co_return co_await (v4 ? r->LookupIPv4(std::move(ctx), std::move(host))
                         : r->LookupIPv6(std::move(ctx), std::move(host)));
}

// The list must not be empty, and the reference is valid only as long as the list.
const IPAddr& Pick(const std::vector<IPAddr>& ips) {
  if (ips.size() == 1) return ips.front();
  return ips[utils::FastRandomBelow(ips.size())];
}

Error NotFound(const std::string& host) {
  return Error::Wrap(fmt::format("{}: {}", ErrIPNotFound().Message(), host), ErrIPNotFound());
}

// Runs fn on a detached thread that may use any of the process's CPUs, whatever its caller's.
template <class F>
void OnThreadOfItsOwn(F fn) {
  std::thread([fn = std::move(fn)] {
    RunOnProcessCpus();
    fn();
  }).detach();
}

// A random address of the first family in `order` that the answer holds.
Result<IPAddr> PickOf(const std::vector<IPAddr>& ips, std::initializer_list<bool> order, const std::string& host) {
  for (bool v4 : order) {
    // The picked address is copied into the result before the filtered list goes away.
    if (auto fam = OfFamily(ips, v4); !fam.empty()) return Pick(fam);
  }
  return Fail(NotFound(host));
}

}  // namespace

Error ErrIPNotFound() { return Error("couldn't find ip", ErrorKind::kNotFound); }
Error ErrIPVersion() { return Error("ip version error"); }
Error ErrIPv6Disabled() { return Error("ipv6 disabled"); }

void ClearCache() {
  if (auto main = MainResolverHook.Load()) OnThreadOfItsOwn([main] { main->ClearCache(); });
  // The slot is read on the calling thread, and the captured pointer keeps the resolver alive
  // until the detached thread is done.
  OnThreadOfItsOwn([sys = CurrentSystemResolver()] { sys->ClearCache(); });
}

void ResetConnection() {
  if (auto main = MainResolverHook.Load()) OnThreadOfItsOwn([main] { main->ResetConnection(); });
  OnThreadOfItsOwn([sys = CurrentSystemResolver()] { sys->ResetConnection(); });
}

// The main resolver is read when this is called, not when the task is awaited; an empty slot leads
// to the system resolver.
Task<Result<IPAddr>> ResolveIP(Context ctx, std::string host) {
  return ResolveIPWithResolver(std::move(ctx), std::move(host), MainResolverHook.Load());
}

std::pair<std::vector<IPAddr>, std::vector<IPAddr>> SortationAddr(const std::vector<IPAddr>& ips) {
  std::pair<std::vector<IPAddr>, std::vector<IPAddr>> out;
  for (const auto& ip : ips) (Unmapped(ip).is_v4() ? out.first : out.second).push_back(ip);
  return out;
}

void SetIP4PEnable(bool enable) { EnableIP4PConvert.Store(enable); }

ResolverPtr CurrentSystemResolver() {
  if (auto r = SystemResolverHook.Load()) return r;
  return SystemResolver();
}

Task<Result<std::vector<IPAddr>>> LookupIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (auto hosts = HostsEntries(host); !hosts.empty()) co_return hosts;
  const bool v6off = DisableIPv6.Load();
  // A usable resolver is handed literals too; they are parsed here only when there is none.
  if (Usable(r)) {
    co_return co_await (v6off ? r->LookupIPv4(std::move(ctx), std::move(host))
                              : r->LookupIP(std::move(ctx), std::move(host)));
  }
  // The resolver is unusable at this point, so the IPv4 lookup handles literals itself and
  // otherwise asks the system resolver.
  if (v6off) co_return co_await LookupIPv4WithResolver(std::move(ctx), std::move(host), r);
  if (auto ip = Literal(host)) co_return std::vector<IPAddr>{*ip};
  co_return co_await CurrentSystemResolver()->LookupIP(std::move(ctx), std::move(host));
}

Task<Result<std::vector<IPAddr>>> LookupIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return LookupFamily(std::move(ctx), std::move(host), std::move(r), true);
}

Task<Result<std::vector<IPAddr>>> LookupIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  return LookupFamily(std::move(ctx), std::move(host), std::move(r), false);
}

Task<Result<IPAddr>> ResolveIPWithResolver(Context ctx, std::string host, ResolverPtr r) {
  // The host is copied, not moved, because the error text below still needs it.
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  // The order true, false means IPv4 before IPv6; a mapped address comes out in IPv4 form.
  co_return PickOf(*ips, {true, false}, host);
}

Task<Result<IPAddr>> ResolveIPPrefer6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPWithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  co_return PickOf(*ips, {false, true}, host);
}

Task<Result<IPAddr>> ResolveIPv4WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv4WithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  co_return PickOf(*ips, {true}, host);
}

Task<Result<IPAddr>> ResolveIPv6WithResolver(Context ctx, std::string host, ResolverPtr r) {
  auto ips = co_await LookupIPv6WithResolver(std::move(ctx), host, std::move(r));
  if (!ips) co_return Fail(ips.error());
  co_return PickOf(*ips, {false}, host);
}

// Hosts entries and literals play no part here, as the answer is not an address.
Task<Result<Bytes>> ResolveECHWithResolver(Context ctx, std::string host, ResolverPtr r) {
  if (!Usable(r)) r = CurrentSystemResolver();
  co_return co_await r->ResolveECH(std::move(ctx), std::move(host));
}

std::pair<std::optional<IPAddr>, std::string> LookupIP4P(std::optional<IPAddr> addr, std::string port) {
  if (!EnableIP4PConvert.Load() || !addr || !addr->is_v6()) return {addr, port};
  const auto b = addr->to_v6().to_bytes();
  if (b[0] != 0x20 || b[1] != 0x01 || b[2] != 0x00 || b[3] != 0x00) return {addr, port};
  const IPAddr v4 = boost::asio::ip::address_v4({b[12], b[13], b[14], b[15]});
  const std::string p = std::to_string((b[10] << 8) | b[11]);
  log::Debugln("Convert IP4P address {} to {}", netio::JoinHostPort(addr->to_string(), port),
               netio::JoinHostPort(v4.to_string(), p));
  return {v4, p};
}

}  // namespace zelk::resolver
