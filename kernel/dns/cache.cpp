/*
 * Stores DNS replies by question and keeps their TTLs in step with the time left. putMsgToCache
 * derives an expiry from the smallest TTL in the reply; getMsgFromCache returns a copy even after
 * that expiry, while getFreshMsgFromCache refuses expired entries and counts the TTLs down. Both
 * cache kinds sit behind dnsCache through the cacheOf template.
 */
#include "kernel/dns/cache.h"

#include <algorithm>
#include <limits>

#include "kernel/common/arc/arc.h"
#include "kernel/common/log/log.h"
#include "kernel/common/lru/lru.h"
#include "kernel/dns/util.h"

namespace zelk::dns {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultCacheSize = 4096;
// In seconds; used for SERVFAIL replies whatever TTLs their records carry.
constexpr uint32_t kServerFailureLifetime = 5;

// The dnsCache face of one of the kernel's caches.
template <class C>
class cacheOf final : public dnsCache {
 public:
  template <class... Options>
  explicit cacheOf(Options... options) : c_(options...) {}
  std::tuple<CachedMsg, WallTime, bool> GetWithExpire(const std::string& key) override { return c_.GetWithExpire(key); }
  void SetWithExpire(const std::string& key, CachedMsg reply, WallTime expiry) override {
    c_.SetWithExpire(key, std::move(reply), expiry);
  }
  void Clear() override { c_.Clear(); }

 private:
  C c_;
};

std::string CacheKey(const message::Question& q) { return QuestionString(q); }

}  // namespace

std::shared_ptr<dnsCache> newCache(const std::string& algorithm, int maxSize) {
  const int size = maxSize == 0 ? kDefaultCacheSize : maxSize;
  if (algorithm == "arc") {
    return std::make_shared<cacheOf<arc::ARC<std::string, CachedMsg>>>(arc::WithSize(size));
  }
  return std::make_shared<cacheOf<lru::LruCache<std::string, CachedMsg>>>(lru::WithSize(size), lru::WithStale(true));
}

std::optional<std::pair<Msg, WallTime>> getMsgFromCache(dnsCache& cache, const message::Question& q) {
  auto [reply, expiry, found] = cache.GetWithExpire(CacheKey(q));
  if (!found || !reply) return std::nullopt;
  // The stored message is shared and const, so callers get a copy they may change.
  return std::pair{Msg(*reply), expiry};
}

std::optional<Msg> getFreshMsgFromCache(dnsCache& cache, const message::Question& q) {
  auto hit = getMsgFromCache(cache, q);
  if (!hit) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  if (hit->second <= now) return std::nullopt;
  // With less than a second left this passes 0, which updateTTL turns into a TTL of 1.
  updateMsgTTL(hit->first, static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(hit->second - now).count()));
  return std::move(hit->first);
}

void putMsgToCache(dnsCache& cache, const message::Question& q, const Msg& reply) {
  if (q.qtype == message::type::TXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: {}", q.name);
    return;
  }
  auto stored = std::make_shared<Msg>(reply);
  // EDNS data belongs to one exchange between two peers, so it must not be replayed to later
  // askers.
  stored->edns.reset();
  uint32_t lifetime = kServerFailureLifetime;
  if (stored->Rcode() != message::rcode::ServerFailure) {
    std::vector<message::RR> all = stored->answer;
    all.insert(all.end(), stored->authority.begin(), stored->authority.end());
    all.insert(all.end(), stored->additional.begin(), stored->additional.end());
    lifetime = minimalTTL(all);
  }
  // A reply without records, or with a zero TTL in any section, is not cached.
  if (lifetime == 0) return;
  cache.SetWithExpire(CacheKey(q), std::move(stored),
                      std::chrono::system_clock::now() + std::chrono::seconds(lifetime));
}

uint32_t minimalTTL(const std::vector<message::RR>& rrs) {
  if (rrs.empty()) return 0;
  uint32_t m = std::numeric_limits<uint32_t>::max();
  for (const auto& rr : rrs) m = std::min(m, rr.ttl);
  return m;
}

// Lowers the smallest TTL to the given seconds and the others by the same amount. Example: TTLs
// 300 and 600 with 120 seconds become 120 and 420. If seconds exceeds the minimum, the difference
// wraps and v comes out above t, so min keeps the old TTL: 60 with 100 seconds gives 100 and stays
// 60.
void updateTTL(std::vector<message::RR>& rrs, uint32_t seconds) {
  if (rrs.empty()) return;
  const uint32_t m = minimalTTL(rrs);
  for (auto& rr : rrs) {
    const uint32_t t = rr.ttl;
    const uint32_t v = t - (m - seconds);  // unsigned arithmetic, as the distance is kept
    rr.ttl = std::max<uint32_t>(1, std::min(v, t));
  }
}

// Each section is shifted by its own minimum, so TTL distances hold within a section but not
// between sections.
void updateMsgTTL(Msg& reply, uint32_t seconds) {
  updateTTL(reply.answer, seconds);
  updateTTL(reply.authority, seconds);
  updateTTL(reply.additional, seconds);
}

void setMsgTTL(Msg& reply, uint32_t seconds) {
  for (auto* s : {&reply.answer, &reply.authority, &reply.additional}) {
    for (auto& rr : *s) rr.ttl = seconds;
  }
}

bool isIPRequest(const message::Question& q) {
  return q.qclass == message::kClassINET &&
         (q.qtype == message::type::A || q.qtype == message::type::AAAA || q.qtype == message::type::CNAME);
}

}  // namespace zelk::dns
