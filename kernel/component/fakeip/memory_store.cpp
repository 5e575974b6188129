#include "kernel/component/fakeip/memory_store.h"

namespace zelk::fakeip {

memoryStore::memoryStore(int size) : cache_ip_(lru::WithSize(size)), cache_host_(lru::WithSize(size)) {}

std::optional<IPAddr> memoryStore::GetByHost(const std::string& host) {
  auto [ip, ok] = cache_ip_.Get(host);
  if (!ok) return std::nullopt;
  // Touch the other direction too, so both entries of a mapping age together.
  (void)cache_host_.Get(ip);
  return ip;
}

std::optional<std::string> memoryStore::GetByIP(const IPAddr& ip) {
  auto [host, ok] = cache_host_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cache_ip_.Get(host);
  return host;
}

void memoryStore::PutByHost(const std::string& host, const IPAddr& ip) { cache_ip_.Set(host, ip); }

void memoryStore::PutByIP(const IPAddr& ip, const std::string& host) { cache_host_.Set(ip, host); }

void memoryStore::DelByIP(const IPAddr& ip) {
  if (auto [host, ok] = cache_host_.Get(ip); ok) cache_ip_.Delete(host);
  cache_host_.Delete(ip);
}

bool memoryStore::Exist(const IPAddr& ip) { return cache_host_.Exist(ip); }

Result<void> memoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

void memoryStore::CloneTo(store& other) {
  if (auto* m = dynamic_cast<memoryStore*>(&other)) {
    cache_ip_.CloneTo(m->cache_ip_);
    cache_host_.CloneTo(m->cache_host_);
  }
}

}  // namespace zelk::fakeip
