// A configuration the node accepted becomes the outbound's stack, the IP link's addresses and
// routes, and a resolver over the network's name servers.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/adapter/outbound/tunneldns/tunneldns.h"
#include "kernel/adapter/outbound/zerotier/runtime.h"
#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::outbound {
namespace {

// Used when a configuration gives its MTU as 0.
constexpr uint32_t kDefaultNetworkMTU = 2800;
// Bounds for the network's MTU only; the option's own MTU is applied after them and may go below
// 1280.
constexpr int kMinStackMTU = 1280, kMaxStackMTU = 10000;

// The same prefixes, each matched once, in any order.
bool SameAddresses(std::vector<zerotier::Prefix> a, std::vector<zerotier::Prefix> b) {
  if (a.size() != b.size()) return false;
  // Ordering by address and then by length gives equal sets the same sequence, duplicates
  // included. The vectors are copies, so the callers' lists keep their order.
  auto less = [](const zerotier::Prefix& x, const zerotier::Prefix& y) {
    return x.addr != y.addr ? x.addr < y.addr : x.bits < y.bits;
  };
  std::sort(a.begin(), a.end(), less);
  std::sort(b.begin(), b.end(), less);
  return a == b;
}

std::string AddressList(const std::vector<zerotier::Prefix>& list) {
  std::string out;
  for (const auto& p : list) out += (out.empty() ? "" : " ") + zerotier::PrefixText(p);
  return "[" + out + "]";
}

std::string RouteList(const std::vector<zerotier::Route>& list) {
  std::string out;
  for (const auto& r : list) {
    out += fmt::format("{}{{{} {} {} {}}}", out.empty() ? "" : " ", zerotier::PrefixText(r.target),
                       r.via ? r.via->to_string() : std::string("<nil>"), r.flags, r.metric);
  }
  return "[" + out + "]";
}

}  // namespace

// The option can lower the result but not raise it. With no option set, 0 gives 2800, 1000 gives
// 1280 and 50000 gives 10000; with the option at 1400, 2800 becomes 1400.
int ZeroTier::effectiveMTU(uint32_t mtu) const {
  // Capped before the cast, since a value above the int range could turn negative and be clamped
  // up to 1280 instead of down to 10000.
  int m = mtu == 0 ? static_cast<int>(kDefaultNetworkMTU) : static_cast<int>(std::min<uint32_t>(mtu, 1u << 20));
  m = std::clamp(m, kMinStackMTU, kMaxStackMTU);
  if (option_.MTU != 0 && option_.MTU < m) m = option_.MTU;
  return m;
}

Result<resolver::ResolverPtr> ZeroTier::resolverForNetworkConfig(const zerotier::NetworkConfig& config) {
  // A null resolver is a success and means that the outbound has none of its own.
  if (!option_.RemoteDnsResolve) return resolver::ResolverPtr{};
  std::vector<std::string> servers = option_.Dns;
  // Servers from the option replace those of the controller. Which of the two was used is
  // remembered so that a parse error can name its source.
  const bool pushed = servers.empty();
  if (pushed) {
    for (const auto& d : config.dns) {
      servers.push_back(d.port == 0 ? d.addr.to_string() : netio::JoinHostPort(d.addr.to_string(), d.port));
    }
  }
  if (servers.empty()) return resolver::ResolverPtr{};
  bool ipv6 = false;
  for (const auto& p : config.addresses) ipv6 = ipv6 || p.addr.is_v6();
  // The outbound stores this resolver, so the resolver gets only a weak pointer back; a shared one
  // would keep both alive for good.
  auto r = tunneldns::NewResolver(servers, std::weak_ptr<api::ProxyAdapter>(shared_from_this()), ipv6);
  if (!r) {
    if (pushed) return Failf("parse ZeroTier controller DNS servers: {}", r.error());
    return Fail(std::move(r.error()));
  }
  return std::move(*r);
}

// Holds one configuration, not a queue: a newer one overwrites one that was not applied yet. The
// wake follows the store, so the loop finds it.
void ZeroTier::enqueueNetworkConfig(const std::shared_ptr<Runtime>& rt, zerotier::NetworkConfig config) {
  if (ctx_.Done() || !rt->node) return;
  // A configuration the node has replaced already is not worth applying.
  auto state = rt->node->Network(network_id_);
  if (!state || state->status != zerotier::NetworkStatus::OK || !(state->config == config)) return;
  {
    std::unique_lock lock(state_mu_);
    // The node was asked without the lock, so the runtime is compared again before the store.
    if (ctx_.Done() || rt != runtime_) return;
    latest_config_ = std::move(config);
    have_latest_config_ = true;
  }
  rt->configWake->Notify();
}

// Only a weak pointer is held while waiting, so this loop does not keep an idle outbound alive.
netio::Task<void> ZeroTier::runNetworkConfig(std::weak_ptr<ZeroTier> weak, std::shared_ptr<Wakeup> wake, Context ctx) {
  while (co_await wake->Wait()) {
    auto self = weak.lock();
    if (!self || ctx.Done()) co_return;
    std::shared_ptr<Runtime> rt;
    zerotier::NetworkConfig config;
    uint64_t generation = 0;
    {
      std::shared_lock lock(self->state_mu_);
      // The configuration may have been withdrawn between the wake and this lock.
      if (!self->have_latest_config_) continue;
      rt = self->runtime_;
      config = self->latest_config_;
      generation = self->config_generation_;
    }
    auto r = co_await self->applyNetworkConfig(generation, config);
    // Stale means that the state moved on while this configuration was being applied, which is not
    // a failure of the network.
    if (r || IsStale(r.error())) continue;
    if (self->recordConfigFailure(rt, generation, r.error(), config))
      log::Errorln("[ZeroTier]({}) apply network configuration: {}", self->option_.Name, r.error());
  }
}

// Works in steps so that state_mu_ is not held while the stack is made or the link set: take a
// snapshot, build, check, apply to the link, then check once more and publish. Each check compares
// with the snapshot and gives ErrStale if it no longer holds.
netio::Task<Result<void>> ZeroTier::applyNetworkConfig(uint64_t generation, zerotier::NetworkConfig config) {
  if (!co_await operation_mu_.Lock()) co_return Fail(Error("operation canceled", ErrorKind::kCanceled));
  notify::AsyncRWMutex::Guard guard(&operation_mu_, false);
  if (ctx_.Done()) co_return Fail(ErrClosed());
  std::shared_ptr<Runtime> rt;
  std::shared_ptr<tun::netstack::Stack> before;
  zerotier::NetworkConfig previous;
  {
    std::shared_lock lock(state_mu_);
    rt = runtime_;
    if (!networkConfigCurrentLocked(rt, generation, config)) co_return Fail(ErrStale());
    before = tun_device_;
    previous = config_;
  }
  if (!rt) co_return Fail(Error("ZeroTier core is not started"));
  if (config.addresses.empty()) co_return Fail(Error("ZeroTier controller assigned no managed addresses"));
  auto networkResolver = resolverForNetworkConfig(config);
  if (!networkResolver) co_return Fail(std::move(networkResolver.error()));
  const int mtu = effectiveMTU(config.mtu);

  std::shared_ptr<tun::netstack::Stack> made;
  // If addresses and effective MTU are unchanged, the running stack stays, so a change of routes
  // or DNS does not cut its connections. Effective values are compared: with no option set, an MTU
  // of 0 and one of 2800 are the same.
  const bool keep = before && SameAddresses(previous.addresses, config.addresses) && effectiveMTU(previous.mtu) == mtu;
  if (!keep) {
    tun::netstack::Options so;
    for (const auto& p : config.addresses) so.local.push_back({p.addr, p.bits});
    so.mtu = static_cast<size_t>(mtu);
    made = tun::netstack::Stack::New(so);
    if (!made) co_return Failf("create ZeroTier stack device: {}", Error("the IP stack could not be made"));
    if (ctx_.Done()) {
      made->Close();
      co_return Fail(ErrClosed());
    }
  }
  // Until it is published, the new stack belongs to this call alone, so each failing exit from
  // here on closes it.
  auto dropMade = [&] {
    if (made) made->Close();
  };
  // Call with state_mu_ held. The stack is compared as well because invalidateDevice removes it
  // without changing the generation.
  auto stillCurrent = [&] { return tun_device_ == before && networkConfigCurrentLocked(rt, generation, config); };
  {
    std::shared_lock lock(state_mu_);
    if (!stillCurrent()) {
      dropMade();
      co_return Fail(ErrStale());
    }
  }
  zerotier::NetworkConfig linkConfig = config;
  // The link gets the effective MTU, while config_ keeps the one received, so that later
  // comparisons see what the node reported.
  linkConfig.mtu = static_cast<uint32_t>(mtu);
  if (auto r = rt->ipLink->Apply(linkConfig); !r) {
    dropMade();
    co_return Fail(std::move(r.error()));
  }
  {
    std::unique_lock lock(state_mu_);
    // By now the link already has the new addresses and routes. If the state moved on, the
    // previous configuration is put back, provided there was one for this network, and the lock is
    // released first so that Apply runs without it.
    if (!stillCurrent()) {
      lock.unlock();
      if (previous.networkID == network_id_ && !previous.addresses.empty()) {
        zerotier::NetworkConfig restore = previous;
        restore.mtu = static_cast<uint32_t>(effectiveMTU(previous.mtu));
        if (auto r = rt->ipLink->Apply(restore); !r)
          log::Warnln("[ZeroTier]({}) restore IP link after stale configuration: {}", option_.Name, r.error());
      }
      dropMade();
      co_return Fail(ErrStale());
    }
    config_ = config;
    tun_device_ = made ? made : before;
    resolver_ = *networkResolver;
    network_err_.reset();
    retry_latest_config_ = false;
    // Makes snapshots taken before this point stale, including a second attempt at this same
    // configuration.
    ++config_generation_;
    notifyStateLocked();
  }
  // A new stack needs its own packet task. The old one is closed only after tun_device_ points to
  // the new one; a stack that was kept needs neither.
  if (made) {
    boost::asio::co_spawn(NewStrandOf(rt->ex),
                          runStackPackets(std::static_pointer_cast<ZeroTier>(shared_from_this()), rt, made, ctx_),
                          boost::asio::detached);
    if (before) before->Close();
    log::Infoln("[ZeroTier]({}) {} network {:016x} ({}), addresses={} routes={} mtu={}", option_.Name,
                before ? "updated" : "joined", network_id_, config.name, AddressList(config.addresses),
                RouteList(config.routes), mtu);
  }
  co_return Result<void>{};
}

}  // namespace zelk::outbound
