/*
 * Chooses a member for each connection with one of three strategies and dials through it.
 * NewLoadBalance resolves the strategy name to a closure that carries the test URL and any state
 * of its own, then builds the group base. Dialling and packet listening call Unwrap, which passes
 * the current list from GetProxies to that closure. The strategies index the list and fall back to
 * its front, so they need at least one entry.
 */
#include "kernel/adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "kernel/common/lru/lru.h"
#include "kernel/common/utils/text.h"

namespace zelk::adapter::outboundgroup {

using api::Metadata;
using api::ProxyPtr;

namespace {

// Bounds the hashed picks. Consistent hashing makes five, while the sticky loop counts from 1 and
// makes four.
constexpr int kMaxRetry = 5;

// Serves as a changing number to mix into a key, not to measure time, so clock adjustments do no
// harm.
uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

int32_t Buckets(const std::vector<ProxyPtr>& proxies) { return static_cast<int32_t>(proxies.size()); }

// Probes the hash of the destination key and then key + 1, key + 2 and so on. The sequence depends
// only on the key and the list size, so a destination keeps its member while the list and its
// liveness stay the same.
StrategyFn ConsistentHashing(std::string url) {
  return [url = std::move(url)](const std::vector<ProxyPtr>& proxies, const Metadata& metadata, bool) -> ProxyPtr {
    uint64_t key = utils::MapHash(getKey(metadata));
    for (int i = 0; i < kMaxRetry; ++i, ++key) {
      const ProxyPtr& p = proxies[jumpHash(key, Buckets(proxies))];
      if (p->AliveForTestUrl(url)) return p;
    }
    // Several probes can land on the same dead member, so a plain scan finds a live one if there
    // is one. With none alive, the front is still returned.
    for (const auto& p : proxies) {
      if (p->AliveForTestUrl(url)) return p;
    }
    return proxies.front();
  };
}

StrategyFn RoundRobin(std::string url) {
  // Held through a shared pointer because std::function needs a copyable closure and a mutex
  // cannot be copied; copies of the strategy share one position.
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  auto state = std::make_shared<State>();
  return [url = std::move(url), state](const std::vector<ProxyPtr>& proxies, const Metadata&, bool touch) -> ProxyPtr {
    std::lock_guard lock(state->mu);
    const size_t n = proxies.size();
    for (size_t i = 0; i < n; ++i) {
      // The modulo also covers a list that shrank since the last pick: position 5 with three
      // members starts at 2.
      const ProxyPtr& p = proxies[(state->idx + i) % n];
      if (p->AliveForTestUrl(url)) {
        // Moves past the member chosen, not just one step. With three members, position 1 and a
        // dead second member, i is 1, the third member serves and the position becomes (1 + 1 + 1)
        // % 3 = 0.
        if (touch) state->idx = (state->idx + i + 1) % n;
        return p;
      }
    }
    return proxies.front();
  };
}

StrategyFn StickySessions(std::string url) {
  using Cache = lru::LruCache<uint64_t, int>;
  auto cache = std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600));
  return
      [url = std::move(url), cache](const std::vector<ProxyPtr>& proxies, const Metadata& metadata, bool) -> ProxyPtr {
        const uint64_t key = utils::MapHash(getKeyWithSrcAndDst(metadata));
        const int32_t n = Buckets(proxies);
        auto [stored, found] = cache->Get(key);
        // The cache stores positions, not members, so a stored 7 is of no use once the list has
        // only five entries.
        const bool fresh = !found || stored >= n;
        // Mixing in the time means a new session is not tied to one member by its key; only the
        // cache makes later picks repeat.
        const int first = fresh ? jumpHash(key + NowNanos(), n) : stored;
        int current = first;
        for (int tries = 1; tries < kMaxRetry; ++tries) {
          const ProxyPtr& p = proxies[current];
          if (p->AliveForTestUrl(url)) {
            if (!found || current != first) cache->Set(key, current);
            return p;
          }
          current = jumpHash(key + NowNanos(), n);
        }
        // Remembers position 0 after the failed probes, so the session's next pick tries the front
        // first.
        cache->Set(key, 0);
        return proxies.front();
      };
}

}  // namespace

// Jumps forward through bucket numbers until one reaches the limit, and returns the last below it.
// Growing from n to n + 1 buckets moves keys only into the new bucket.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The shifted key plus one lies between 1 and 2^31, so the factor is at least 1 and j ends
    // above b, which makes the loop finish.
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string getKey(const Metadata& metadata) {
  if (!metadata.Host.empty()) {
    if (netio::ParseIP(metadata.Host)) return metadata.Host;
    // A bare public suffix such as co.uk has no registrable domain and gives null, so the
    // destination IP is used instead.
    if (const char* domain = psl_registrable_domain(psl_builtin(), metadata.Host.c_str())) {
      return domain;
    }
  }
  if (metadata.DstIP) return api::IPString(metadata.DstIP);
  return "";
}

std::string getKeyWithSrcAndDst(const Metadata& metadata) {
  std::string src = metadata.SrcIP ? api::IPString(metadata.SrcIP) : "invalid IP";
  return src + getKey(metadata);
}

Result<StrategyFn> NewStrategy(const std::string& name, std::string url) {
  if (name.empty() || name == "consistent-hashing") return ConsistentHashing(std::move(url));
  if (name == "round-robin") return RoundRobin(std::move(url));
  if (name == "sticky-sessions") return StickySessions(std::move(url));
  return Fail(Error::Wrap(fmt::format("unsupported strategy: {}", name), Error("unsupported strategy")));
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const std::string& strategy, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupCommonOption& option) {
  auto fn = NewStrategy(strategy, option.URL);
  if (!fn) return Fail(std::move(fn.error()));
  auto parts =
      NewGroupBase(BaseOptionOf(api::AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers), option));
  if (!parts) return Fail(std::move(parts.error()));
  return std::make_shared<LoadBalance>(std::move(*parts), option, std::move(*fn));
}

LoadBalance::LoadBalance(GroupBaseParts parts, const GroupCommonOption& option, StrategyFn strategy)
    : GroupBase(std::move(parts)),
      disable_udp_(option.DisableUDP),
      strategy_fn_(std::move(strategy)),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus) {}

// The touch flag goes both to the provider read and to the strategy, where only round-robin acts
// on it.
ProxyPtr LoadBalance::Unwrap(const Metadata& metadata, bool touch) {
  return strategy_fn_(*GetProxies(touch), metadata, touch);
}

// The member is chosen once, before the dial. The health check is handed over for countedDial to
// use when failures add up; the packet path below passes none.
netio::Task<Result<api::ConnPtr>> LoadBalance::DialContext(Context ctx, api::MetadataPtr metadata) {
  ProxyPtr member = Unwrap(*metadata, true);
  co_return co_await countedDial(std::move(ctx), std::move(metadata), std::move(member), groupHealthCheck());
}

netio::Task<Result<api::PacketConnPtr>> LoadBalance::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  ProxyPtr member = Unwrap(*metadata, true);
  co_return co_await listenThrough(std::move(ctx), std::move(metadata), std::move(member));
}

// Without touch the round-robin position stays put, but a sticky pick can still write its cache.
bool LoadBalance::IsL3Protocol(const Metadata& metadata) { return Unwrap(metadata, false)->IsL3Protocol(metadata); }

Result<std::string> LoadBalance::MarshalJSON() const {
  nlohmann::json j;
  commonJSON(j);
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  // Replaces invalid UTF-8 in names or icons, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk::adapter::outboundgroup
