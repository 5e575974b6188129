// The fake-IP and address-to-host side of the kernel's DNS: the pools that hand out fake
// addresses, the filter that exempts hosts from them, and the mapping of real addresses that
// upstream answers gave back to the names they answered. The tunnel asks it which host is
// behind a destination address; a configuration apply builds a new one and carries the
// previous one's pools and mapping over (PatchFrom).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kernel/api/enums.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/lru/lru.h"
#include "kernel/component/fakeip/pool.h"
#include "kernel/component/fakeip/skipper.h"
#include "kernel/component/resolver/enhancer.h"

namespace zelk::dns {

using IPAddr = netio::IPAddr;
// Address to host name, filled by the hosts and mapping stages.
using Mapping = lru::LruCache<IPAddr, std::string>;
using MappingPtr = std::shared_ptr<Mapping>;

inline constexpr int64_t kMappingSize = 4096;

struct EnhancerOptions {
  bool IPv6 = false;
  api::DNSMode Mode = api::DNSMode::Normal;
  fakeip::PoolPtr FakeIPPool;
  fakeip::PoolPtr FakeIPPool6;
  fakeip::SkipperPtr FakeIPSkipper;
  int FakeIPTTL = 1;
  bool UseHosts = false;
};

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  explicit ResolverEnhancer(const EnhancerOptions& o);

  bool FakeIPEnabled() const override;
  bool MappingEnabled() const override;
  // The address is held by a host in one of the pools.
  bool IsExistFakeIP(const IPAddr& ip) const override;
  // The address lies in a pool's range and is neither its gateway nor its broadcast address.
  bool IsFakeIP(const IPAddr& ip) const override;
  bool IsFakeBroadcastIP(const IPAddr& ip) const override;
  std::optional<std::string> FindHostByIP(const IPAddr& ip) const override;
  void InsertHostByIP(const IPAddr& ip, const std::string& host) override;
  Result<void> FlushFakeIP() override;
  void StoreFakePoolState() override;
  // Takes over the previous enhancer's mapping and pool contents.
  void PatchFrom(const ResolverEnhancer& previous);

  bool IPv6() const { return ipv6_; }
  api::DNSMode Mode() const { return mode_; }
  bool UseHosts() const { return use_hosts_; }
  const fakeip::PoolPtr& FakeIPPool() const { return fake_ip_pool_; }
  const fakeip::PoolPtr& FakeIPPool6() const { return fake_ip_pool6_; }
  const fakeip::SkipperPtr& FakeIPSkipper() const { return fake_ip_skipper_; }
  int FakeIPTTL() const { return fake_ipttl_; }
  // Absent in normal mode.
  const MappingPtr& GetMapping() const { return mapping_; }

 private:
  bool ipv6_;
  api::DNSMode mode_;
  fakeip::PoolPtr fake_ip_pool_;
  fakeip::PoolPtr fake_ip_pool6_;
  fakeip::SkipperPtr fake_ip_skipper_;
  int fake_ipttl_ = 1;
  MappingPtr mapping_;
  bool use_hosts_;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

ResolverEnhancerPtr NewEnhancer(const EnhancerOptions& o);

}  // namespace zelk::dns
