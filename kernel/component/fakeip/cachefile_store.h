// The persistent fake-IP store: the mappings (and the pool's saved state) live in the cache
// file's "fakeip" bucket for an IPv4 range and in "fakeip6" otherwise.
#pragma once

#include <memory>

#include "kernel/component/fakeip/store.h"
#include "kernel/component/profile/cachefile/cachefile.h"

namespace zelk::fakeip {

// The keys under which a pool saves where it stopped and that it has wrapped around.
inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

class cachefileStore : public store {
 public:
  // `file` is kept alive by the store when it is owned (nullptr: the process's cache file).
  cachefileStore(std::shared_ptr<cachefile::CacheFile> owned, cachefile::FakeIpStore cache)
      : owned_(std::move(owned)), cache_(cache) {}

  void CloneTo(store&) override {}  // the file is shared; nothing to copy
  void DelByIP(const IPAddr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const IPAddr& ip) override { return cache_.GetByIP(ip).has_value(); }
  Result<void> FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::optional<IPAddr> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  std::optional<std::string> GetByIP(const IPAddr& ip) override { return cache_.GetByIP(ip); }
  void PutByHost(const std::string& host, const IPAddr& ip) override { cache_.PutByHost(host, ip); }
  void PutByIP(const IPAddr& ip, const std::string& host) override { cache_.PutByIP(ip, host); }

 private:
  std::shared_ptr<cachefile::CacheFile> owned_;
  cachefile::FakeIpStore cache_;
};

// On the process's cache file, which is opened when it is not open yet.
std::unique_ptr<store> newCachefileStore(bool ipv4, std::shared_ptr<cachefile::CacheFile> file);

}  // namespace zelk::fakeip
