// What providers keep in the cache file: the ETag of each downloaded URL and the subscription
// usage text of each provider. The cache file installs itself here when it opens; while none
// is installed every store does nothing and every lookup finds nothing.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "kernel/common/utils/hash.h"

namespace zelk::resource {

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  std::chrono::system_clock::time_point Time;
};

class Cache {
 public:
  virtual ~Cache() = default;
  virtual std::optional<EtagWithHash> GetETagWithHash(const std::string& url) = 0;
  virtual void SetETagWithHash(const std::string& url, const EtagWithHash& record) = 0;
  virtual std::string GetSubscriptionInfo(const std::string& provider) = 0;
  virtual void SetSubscriptionInfo(const std::string& provider, const std::string& text) = 0;
};
using CachePtr = std::shared_ptr<Cache>;

// Installs (or, with nullptr, removes) the process's cache file.
void SetCache(CachePtr cache);
CachePtr CurrentCache();

// Slot wrappers: no-ops without a cache file.
std::optional<EtagWithHash> GetETagWithHash(const std::string& url);
void SetETagWithHash(const std::string& url, const EtagWithHash& record);
std::string GetSubscriptionInfo(const std::string& provider);
void SetSubscriptionInfo(const std::string& provider, const std::string& text);

// The `etag-support` setting (on by default).
void SetETag(bool on);
bool ETag();

}  // namespace zelk::resource
