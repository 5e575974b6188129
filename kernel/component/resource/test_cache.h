// Test support: an in-memory cache file, installed for the life of the object.
#pragma once

#include <map>
#include <mutex>

#include "kernel/component/resource/cache.h"

namespace zelk::resource::testing {

// Keeps ETag records by URL and subscription texts by provider name in two maps under one lock, so
// tests need no cache file. An unknown URL gives nothing, while an unknown provider gives an empty
// text.
class MemoryCache final : public Cache {
 public:
  std::optional<EtagWithHash> GetETagWithHash(const std::string& url) override {
    std::lock_guard lock(mu_);
    auto it = etags_.find(url);
    if (it == etags_.end()) return std::nullopt;
    return it->second;
  }
  void SetETagWithHash(const std::string& url, const EtagWithHash& record) override {
    std::lock_guard lock(mu_);
    etags_[url] = record;
  }
  std::string GetSubscriptionInfo(const std::string& provider) override {
    std::lock_guard lock(mu_);
    return subs_[provider];
  }
  void SetSubscriptionInfo(const std::string& provider, const std::string& text) override {
    std::lock_guard lock(mu_);
    subs_[provider] = text;
  }

 private:
  std::mutex mu_;
  std::map<std::string, EtagWithHash> etags_;
  std::map<std::string, std::string> subs_;
};

// Installs a new MemoryCache as the process-wide cache and takes it out again on destruction. Two
// of these must not overlap: the first to go would clear the cache for both.
class ScopedCache {
 public:
  ScopedCache() : cache_(std::make_shared<MemoryCache>()) { SetCache(cache_); }
  ~ScopedCache() { SetCache(nullptr); }
  MemoryCache& operator*() { return *cache_; }
  MemoryCache* operator->() { return cache_.get(); }

 private:
  std::shared_ptr<MemoryCache> cache_;
};

}  // namespace zelk::resource::testing
