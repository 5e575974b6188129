/*
 * Answers address questions from two fake-IP pools and one LRU mapping, all set once by the
 * constructor. The range and existence checks return false outside fake-IP mode, while lookup,
 * flush, store and patch test only whether a pool or the mapping is present. In normal mode none
 * is set, so lookups find nothing and inserts are dropped.
 */
#include "kernel/dns/enhancer/enhancer.h"

namespace zelk::dns {

ResolverEnhancer::ResolverEnhancer(const EnhancerOptions& o) : ipv6_(o.IPv6), mode_(o.Mode), use_hosts_(o.UseHosts) {
  // Returning here leaves the pools, skipper and mapping null and the TTL at its default of 1, and
  // the other methods rely on those null checks.
  if (mode_ == api::DNSMode::Normal) return;
  fake_ip_pool_ = o.FakeIPPool;
  if (ipv6_) fake_ip_pool6_ = o.FakeIPPool6;
  fake_ip_skipper_ = o.FakeIPSkipper;
  // A TTL of 0 or below becomes 1, so -5 gives 1 and 30 stays 30.
  fake_ipttl_ = o.FakeIPTTL > 0 ? o.FakeIPTTL : 1;
  mapping_ = std::make_shared<Mapping>(lru::WithSize(kMappingSize));
}

ResolverEnhancerPtr NewEnhancer(const EnhancerOptions& o) { return std::make_shared<ResolverEnhancer>(o); }

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == api::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == api::DNSMode::FakeIP || mode_ == api::DNSMode::RedirHost;
}

bool ResolverEnhancer::IsExistFakeIP(const IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  for (const auto* p : {&fake_ip_pool_, &fake_ip_pool6_}) {
    if (*p && (*p)->Exist(ip)) return true;
  }
  return false;
}

bool ResolverEnhancer::IsFakeIP(const IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  for (const auto* p : {&fake_ip_pool_, &fake_ip_pool6_}) {
    if (*p && (*p)->IPNet().Contains(ip) && ip != (*p)->Gateway() && ip != (*p)->Broadcast()) {
      return true;
    }
  }
  return false;
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IPAddr& ip) const {
  if (!FakeIPEnabled()) return false;
  for (const auto* p : {&fake_ip_pool_, &fake_ip_pool6_}) {
    if (*p && ip == (*p)->Broadcast()) return true;
  }
  return false;
}

// The pools are searched before the mapping, so a host held by a pool wins over a mapping entry
// for the same address.
std::optional<std::string> ResolverEnhancer::FindHostByIP(const IPAddr& ip) const {
  for (const auto* p : {&fake_ip_pool_, &fake_ip_pool6_}) {
    if (*p) {
      if (auto host = (*p)->LookBack(ip)) return host;
    }
  }
  if (mapping_) {
    if (auto [host, ok] = mapping_->Get(ip); ok) return host;
  }
  return std::nullopt;
}

void ResolverEnhancer::InsertHostByIP(const IPAddr& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

// A failure in the first pool does not stop the second from being flushed, which is why both
// errors are collected before returning.
Result<void> ResolverEnhancer::FlushFakeIP() {
  std::optional<Error> err4, err6;
  if (fake_ip_pool_) {
    if (auto r = fake_ip_pool_->FlushFakeIP(); !r) err4 = r.error();
  }
  if (fake_ip_pool6_) {
    if (auto r = fake_ip_pool6_->FlushFakeIP(); !r) err6 = r.error();
  }
  // Both messages, one per line, and both errors still findable.
  if (err4 && err6) return Fail(Error::Wrap(err4->Message() + "\n" + err6->Message(), {*err4, *err6}));
  if (err4) return Fail(*err4);
  if (err6) return Fail(*err6);
  return {};
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fake_ip_pool_) fake_ip_pool_->StoreState();
  if (fake_ip_pool6_) fake_ip_pool6_->StoreState();
}

// Each part is carried over only when both enhancers have it, so a change to or from normal mode
// copies nothing.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (mapping_ && previous.mapping_) {
    // Oldest first, so the entries keep their order of use in the new mapping.
    previous.mapping_->CloneTo(*mapping_);
  }
  if (fake_ip_pool_ && previous.fake_ip_pool_) fake_ip_pool_->CloneFrom(*previous.fake_ip_pool_);
  if (fake_ip_pool6_ && previous.fake_ip_pool6_) fake_ip_pool6_->CloneFrom(*previous.fake_ip_pool6_);
}

}  // namespace zelk::dns
