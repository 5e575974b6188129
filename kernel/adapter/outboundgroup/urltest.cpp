/*
 * Picks one proxy group member by its last measured delay and sends TCP and UDP connections
 * through it. Dialling, packet listening and the JSON view all ask choose, which reuses a recent
 * result or runs computeFast under fast_mu_. A failed connection hands on a health check that
 * drops the kept choice before and after it runs, so later picks see the new measurements.
 */
#include "kernel/adapter/outboundgroup/urltest.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

namespace zelk::adapter::outboundgroup {

using api::ProxyPtr;

Result<std::shared_ptr<URLTestGroup>> NewURLTest(uint16_t tolerance, ProxyPtr emptyFallback,
                                                 std::vector<ProxyProviderPtr> providers,
                                                 const GroupCommonOption& option) {
  auto parts =
      NewGroupBase(BaseOptionOf(api::AdapterType::URLTest, std::move(emptyFallback), std::move(providers), option));
  if (!parts) return Fail(std::move(parts.error()));
  return std::make_shared<URLTestGroup>(std::move(*parts), option, tolerance);
}

URLTestGroup::URLTestGroup(GroupBaseParts parts, const GroupCommonOption& option, uint16_t tolerance)
    : ChoiceGroup(std::move(parts), option.DisableUDP),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus),
      tolerance_(tolerance) {}

ProxyPtr URLTestGroup::choose(bool touch) const {
  ProxyPtr result;
  bool shared = false;
  {
    std::lock_guard lock(fast_mu_);
    // fast_result_ is null at the start and after a reset, which forces a computation whatever
    // fast_time_ holds.
    if (fast_result_ && std::chrono::steady_clock::now() - fast_time_ < kFastReuse) {
      result = fast_result_;
      shared = true;
    } else {
      result = computeFast(touch);
      fast_result_ = result;
      fast_time_ = std::chrono::steady_clock::now();
    }
  }
  // A shared choice did not touch the providers for this caller.
  if (shared && touch) {
    // Runs after fast_mu_ is released, so a slow Touch does not hold up other callers.
    for (const auto& p : Providers()) p->Touch();
  }
  return result;
}

// Leaves fast_node_ in place, so the next computeFast still weighs its candidate against the
// previous choice.
void URLTestGroup::resetFast() const {
  std::lock_guard lock(fast_mu_);
  fast_result_.reset();
}

// Needs fast_mu_ held, because it reads and writes fast_node_, and a member list that is not
// empty.
ProxyPtr URLTestGroup::computeFast(bool touch) const {
  ProxyList members = GetProxies(touch);
  const std::string selected = selected_.Load();
  if (!selected.empty()) {
    for (const auto& p : *members) {
      if (p->Name() == selected && p->AliveForTestUrl(test_url_)) {
        fast_node_ = p;
        return p;
      }
    }
  }
  ProxyPtr candidate = members->front();
  uint16_t best = candidate->LastDelayForTestUrl(test_url_);
  // Stays true when the previous choice is the first member, as the walk starts at index 1; the
  // candidate then replaces it without regard to the tolerance.
  bool previousAbsent = true;
  for (size_t i = 1; i < members->size(); ++i) {
    const ProxyPtr& p = (*members)[i];
    if (fast_node_ && p->Name() == fast_node_->Name()) previousAbsent = false;
    if (!p->AliveForTestUrl(test_url_)) continue;
    const uint16_t delay = p->LastDelayForTestUrl(test_url_);
    if (delay < best) {
      candidate = p;
      best = delay;
    }
  }
  // The sum wraps in 16 bits, as the delays are 16-bit values.
  const auto limit = static_cast<uint16_t>(best + tolerance_);
  // With best 100 and tolerance 50 the limit is 150: a live previous choice at 120 stays, one at
  // 151 gives way.
  if (!fast_node_ || previousAbsent || !fast_node_->AliveForTestUrl(test_url_) ||
      fast_node_->LastDelayForTestUrl(test_url_) > limit) {
    fast_node_ = candidate;
  }
  return fast_node_;
}

GroupBase::Trigger URLTestGroup::urlTestHealthCheck() {
  auto self = std::static_pointer_cast<URLTestGroup>(shared_from_this());
  // The second reset drops a choice made while the check was still running. The task reads self
  // from the closure, so the trigger must outlive the task it returns.
  return [self]() -> netio::Task<void> {
    self->resetFast();
    co_await self->healthCheck();
    self->resetFast();
  };
}

netio::Task<Result<api::ConnPtr>> URLTestGroup::DialContext(Context ctx, api::MetadataPtr metadata) {
  co_return co_await countedDial(std::move(ctx), std::move(metadata), choose(true), urlTestHealthCheck());
}

netio::Task<Result<api::PacketConnPtr>> URLTestGroup::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  ProxyPtr member = choose(true);
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = co_await member->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!pc) {
    onDialFailed(ex, member->Type(), pc.error(), urlTestHealthCheck());
    co_return pc;
  }
  (*pc)->AppendToChains(*this);
  co_return pc;
}

netio::Task<Result<DelayMap>> URLTestGroup::URLTest(Context ctx, std::string, api::StatusRanges expected) {
  return GroupBase::URLTest(std::move(ctx), test_url_, std::move(expected));
}

void URLTestGroup::ForceSet(std::string name) {
  // Stored before the reset: in the other order a concurrent pick could keep a choice made under
  // the old pin for 10 seconds.
  selected_.Store(std::move(name));
  resetFast();
}

netio::Task<Result<void>> URLTestGroup::Set(std::string name) {
  // An unknown name fails here, before the pin or the kept choice changes.
  if (!memberNamed(name)) co_return Fail(Error("proxy not exist"));
  selected_.Store(std::move(name));
  resetFast();
  co_return Result<void>{};
}

Result<std::string> URLTestGroup::MarshalJSON() const {
  nlohmann::json j;
  commonJSON(j);
  // Passes false so that showing the group does not touch its providers.
  j["now"] = choose(false)->Name();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["fixed"] = selected_.Load();
  // With the replace handler, invalid UTF-8 in a name becomes a replacement character instead of
  // an exception.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk::adapter::outboundgroup
