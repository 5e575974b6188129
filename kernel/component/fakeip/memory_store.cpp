#include "kernel/component/fakeip/memory_store.h"

namespace zelk::fakeip {

memoryStore::memoryStore(int size) : cacheIP_(lru::WithSize(size)), cacheHost_(lru::WithSize(size)) {}

std::optional<IPAddr> memoryStore::GetByHost(const std::string& host) {
  auto [ip, ok] = cacheIP_.Get(host);
  if (!ok) return std::nullopt;
  // Touch the other direction too, so both entries of a mapping age together.
  (void)cacheHost_.Get(ip);
  return ip;
}

std::optional<std::string> memoryStore::GetByIP(const IPAddr& ip) {
  auto [host, ok] = cacheHost_.Get(ip);
  if (!ok) return std::nullopt;
  (void)cacheIP_.Get(host);
  return host;
}

void memoryStore::PutByHost(const std::string& host, const IPAddr& ip) { cacheIP_.Set(host, ip); }

void memoryStore::PutByIP(const IPAddr& ip, const std::string& host) { cacheHost_.Set(ip, host); }

void memoryStore::DelByIP(const IPAddr& ip) {
  if (auto [host, ok] = cacheHost_.Get(ip); ok) cacheIP_.Delete(host);
  cacheHost_.Delete(ip);
}

bool memoryStore::Exist(const IPAddr& ip) { return cacheHost_.Exist(ip); }

Result<void> memoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

void memoryStore::CloneTo(store& other) {
  if (auto* m = dynamic_cast<memoryStore*>(&other)) {
    cacheIP_.CloneTo(m->cacheIP_);
    cacheHost_.CloneTo(m->cacheHost_);
  }
}

}  // namespace zelk::fakeip
