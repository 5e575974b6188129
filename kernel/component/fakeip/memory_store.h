// The in-memory fake-IP store: two LRU caches of one capacity, host to address and address to
// host, without expiry. They evict independently, so a host whose entry left its cache gets a
// new address on its next lookup even before the range is used up.
#pragma once

#include "kernel/common/lru/lru.h"
#include "kernel/component/fakeip/store.h"

namespace zelk::fakeip {

class memoryStore : public store {
 public:
  explicit memoryStore(int size);

  void CloneTo(store& other) override;
  void DelByIP(const IPAddr& ip) override;
  bool Exist(const IPAddr& ip) override;
  Result<void> FlushFakeIP() override;
  std::optional<IPAddr> GetByHost(const std::string& host) override;
  std::optional<std::string> GetByIP(const IPAddr& ip) override;
  void PutByHost(const std::string& host, const IPAddr& ip) override;
  void PutByIP(const IPAddr& ip, const std::string& host) override;

 private:
  lru::LruCache<std::string, IPAddr> cache_ip_;
  lru::LruCache<IPAddr, std::string> cache_host_;
};

}  // namespace zelk::fakeip
