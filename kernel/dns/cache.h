// The answer cache of a resolver and the TTL arithmetic of cached replies. Expired entries are
// still handed out (with their expiry) until capacity evicts them: the resolver serves them
// stale and refreshes in the background.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "kernel/dns/message/message.h"

namespace zelk::dns {

using message::Msg;
using WallTime = std::chrono::system_clock::time_point;
using CachedMsg = std::shared_ptr<const Msg>;

class dnsCache {
 public:
  virtual ~dnsCache() = default;
  virtual std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, CachedMsg reply, WallTime expiry) = 0;
  virtual void Clear() = 0;
};

// "arc" gives an adaptive replacement cache, anything else an LRU one; 0 entries means 4096.
std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int maxSize);

// A private copy of the cached reply to the question, and its expiry.
std::optional<std::pair<Msg, WallTime>> getMsgFromCache(dnsCache& cache, const message::Question& q);
// A private copy of the cached reply with its TTLs counted down, while it has not expired.
std::optional<Msg> getFreshMsgFromCache(dnsCache& cache, const message::Question& q);
void putMsgToCache(dnsCache& cache, const message::Question& q, const Msg& reply);

uint32_t minimalTTL(const std::vector<message::RR>& rrs);
void updateTTL(std::vector<message::RR>& rrs, uint32_t seconds);
void updateMsgTTL(Msg& reply, uint32_t seconds);
void setMsgTTL(Msg& reply, uint32_t seconds);
// Class IN and type A, AAAA or CNAME.
bool isIPRequest(const message::Question& q);

}  // namespace zelk::dns
