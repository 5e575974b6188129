/*
 * Hands out shares of pooled transports and retires a transport once its limits are reached.
 * GetTransport clears out finished entries, picks or makes one under mu_, and wraps it in a
 * ReuseTransport whose Close returns the share through release. Entry counters are atomic because
 * release runs without the manager's lock.
 */
#include "kernel/transport/xhttp/reuse.h"

#include <algorithm>
#include <limits>

namespace zelk::xhttp {
namespace {

constexpr int32_t kUnlimitedRequests = (1 << 30) - 1;

int32_t Clamp32(int64_t v) { return int32_t(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max())); }

class ReuseTransport final : public RoundTripper, public httputils::TransportCloser {
 public:
  explicit ReuseTransport(std::shared_ptr<reuseEntry> e) : entry_(std::move(e)) {}
  ~ReuseTransport() override { (void)Close(); }
  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext rc, Request req) override {
    return entry_->transport->RoundTrip(std::move(rc), std::move(req));
  }
  Result<void> Close() override {
    // A share can be closed by hand and again by its destructor; the flag lets one of these calls
    // lower openUsage.
    if (!removed_.exchange(true)) entry_->release();
    return {};
  }

 private:
  std::shared_ptr<reuseEntry> entry_;
  std::atomic<bool> removed_{false};
};

}  // namespace

void reuseEntry::release() {
  int32_t left = openUsage.fetch_sub(1) - 1;
  if (left < 0) {
    openUsage.store(0);
    left = 0;
  }
  if (left > 0) return;
  // Reached when the last share is back. A used-up or expired entry closes its transport here, but
  // stays in the manager's list until the next cleanupLocked.
  const bool reusable = leftRequests.load() > 0 && (maxReuseTimes <= 0 || reuseCount.load() < maxReuseTimes);
  if (!reusable || Expired(Clock::now())) close();
}

void reuseEntry::close() {
  if (!closed.exchange(true)) httputils::CloseTransport(transport);
}

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const ReuseConfig* cfg, TransportMaker maker) {
  if (!cfg) return std::shared_ptr<ReuseManager>();
  auto mc = ResolveManagerConfig(cfg);
  if (!mc) return Fail(mc.error());
  auto ec = ResolveEntryConfig(cfg);
  if (!ec) return Fail(ec.error());
  std::shared_ptr<ReuseManager> m(new ReuseManager());
  // These two limits are drawn once for the manager; the other three stay ranges and are drawn
  // anew for each entry.
  m->max_concurrency_ = mc->first.Rand();
  m->max_connections_ = mc->second.Rand();
  std::tie(m->c_max_reuse_times_, m->h_max_request_times_, m->h_max_reusable_secs_) = *ec;
  m->maker_ = std::move(maker);
  return m;
}

void ReuseManager::cleanupLocked(TimePoint now) {
  std::erase_if(entries_, [now](const std::shared_ptr<reuseEntry>& e) {
    if (e->closed.load()) return true;
    const bool idle = e->openUsage.load() <= 0;
    // Entries with open shares are kept, so running requests are not cut off when the limit or the
    // time runs out.
    if ((e->leftRequests.load() <= 0 && idle) || (e->Expired(now) && idle)) {
      e->close();
      return true;
    }
    return false;
  });
}

std::shared_ptr<reuseEntry> ReuseManager::pickLocked() {
  std::shared_ptr<reuseEntry> best;
  for (const auto& e : entries_) {
    if (e->closed.load() || e->leftRequests.load() <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) continue;
    if (max_concurrency_ > 0 && e->openUsage.load() >= max_concurrency_) continue;
    // Picks the entry with the fewest open shares; on a tie the earlier one wins.
    if (!best || e->openUsage.load() < best->openUsage.load()) best = e;
  }
  return best;
}

std::shared_ptr<reuseEntry> ReuseManager::newEntryLocked(RoundTripperPtr transport, TimePoint now) {
  auto e = std::make_shared<reuseEntry>();
  e->transport = std::move(transport);
  // A Max of 0 means no limit, here and for the two limits below.
  e->leftRequests.store(h_max_request_times_.Max > 0 ? Clamp32(h_max_request_times_.Rand()) : kUnlimitedRequests);
  if (h_max_reusable_secs_.Max > 0) {
    e->unreusableAt = now + std::chrono::seconds(std::min<int64_t>(h_max_reusable_secs_.Rand(), int64_t(1) << 32));
    // A drawn 0 must still read as "set".
    if (e->unreusableAt == TimePoint{}) e->unreusableAt += std::chrono::nanoseconds(1);
  }
  if (c_max_reuse_times_.Max > 0) e->maxReuseTimes = Clamp32(c_max_reuse_times_.Rand());
  entries_.push_back(e);
  return e;
}

RoundTripperPtr ReuseManager::GetTransport() {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  cleanupLocked(now);
  std::shared_ptr<reuseEntry> e;
  // max_connections_ is the number of entries to build up before reusing. With 2, the first two
  // calls make entries and the third may share one. If pickLocked finds none usable, a new entry
  // is made even beyond that number.
  if (!entries_.empty() && (max_connections_ <= 0 || int64_t(entries_.size()) >= max_connections_)) e = pickLocked();
  if (e) {
    e->reuseCount.fetch_add(1);
  } else {
    // maker_ runs with mu_ held, so it must not call back into this manager. A new entry keeps
    // reuseCount 0, so a reuse limit of 2 allows three acquisitions.
    e = newEntryLocked(maker_(), now);
  }
  e->openUsage.fetch_add(1);
  // The request budget is spent per share handed out, not per RoundTrip on it.
  if (e->leftRequests.load() > 0) e->leftRequests.fetch_sub(1);
  return std::make_shared<ReuseTransport>(e);
}

Result<void> ReuseManager::Close() {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) e->close();
  entries_.clear();
  return {};
}

size_t ReuseManager::Entries() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace zelk::xhttp
