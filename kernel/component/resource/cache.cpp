/*
 * Holds one process-wide cache pointer behind a mutex and forwards each ETag or subscription call
 * to it, giving an empty result while the slot is null.
 */
#include "kernel/component/resource/cache.h"

#include <atomic>
#include <mutex>

namespace zelk::resource {
namespace {

std::mutex cacheMu;
CachePtr& Slot() {
  static CachePtr cache;
  return cache;
}
std::atomic<bool> etagSupport{true};

}  // namespace

void SetCache(CachePtr cache) {
  std::lock_guard lock(cacheMu);
  Slot() = std::move(cache);
}

// Returns a shared copy, so the wrappers call the cache without holding the lock and it stays
// alive even if SetCache replaces it meanwhile.
CachePtr CurrentCache() {
  std::lock_guard lock(cacheMu);
  return Slot();
}

std::optional<EtagWithHash> GetETagWithHash(const std::string& url) {
  auto c = CurrentCache();
  return c ? c->GetETagWithHash(url) : std::nullopt;
}

void SetETagWithHash(const std::string& url, const EtagWithHash& record) {
  if (auto c = CurrentCache()) c->SetETagWithHash(url, record);
}

std::string GetSubscriptionInfo(const std::string& provider) {
  auto c = CurrentCache();
  return c ? c->GetSubscriptionInfo(provider) : std::string();
}

void SetSubscriptionInfo(const std::string& provider, const std::string& text) {
  if (auto c = CurrentCache()) c->SetSubscriptionInfo(provider, text);
}

void SetETag(bool on) { etagSupport.store(on); }
bool ETag() { return etagSupport.load(); }

}  // namespace zelk::resource
