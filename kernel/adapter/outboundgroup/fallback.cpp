/*
 * Walks the group's members in order and uses the first one alive for the test URL, unless a live
 * pin in selected_ names another. Dials, UDP sessions, Now and the JSON all reach the member
 * through choose, so even a read can drop a dead pin. Set and ForceSet write the pin; only Set
 * checks the name.
 */
#include "kernel/adapter/outboundgroup/fallback.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelk::adapter::outboundgroup {

using api::ProxyPtr;

Result<std::shared_ptr<Fallback>> NewFallback(ProxyPtr emptyFallback, std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option) {
  auto parts =
      NewGroupBase(BaseOptionOf(api::AdapterType::Fallback, std::move(emptyFallback), std::move(providers), option));
  if (!parts) return Fail(std::move(parts.error()));
  return std::make_shared<Fallback>(std::move(*parts), option);
}

Fallback::Fallback(GroupBaseParts parts, const GroupCommonOption& option)
    : ChoiceGroup(std::move(parts), option.DisableUDP),
      test_url_(option.URL),
      expected_status_(option.ExpectedStatus) {}

// With members A, B, C and a dead pin B, A is passed over by name, B clears the pin and C is
// returned if alive, else A. A pin that names no member skips every entry, stays stored and gives
// the front.
ProxyPtr Fallback::choose(bool touch) const {
  ProxyList members = GetProxies(touch);
  std::string selected = selected_.Load();
  for (const auto& p : *members) {
    if (!selected.empty()) {
      if (p->Name() != selected) continue;
      if (p->AliveForTestUrl(test_url_)) return p;
      // The pin is dead: drop it and take the first live member after it.
      selected_.ClearIf(selected);
      selected.clear();
      continue;
    }
    if (p->AliveForTestUrl(test_url_)) return p;
  }
  return members->front();
}

netio::Task<Result<api::ConnPtr>> Fallback::DialContext(Context ctx, api::MetadataPtr metadata) {
  co_return co_await countedDial(std::move(ctx), std::move(metadata), choose(true), groupHealthCheck());
}

void Fallback::ForceSet(std::string name) { selected_.Store(std::move(name)); }

netio::Task<Result<void>> Fallback::Set(std::string name) {
  ProxyPtr member = memberNamed(name);
  if (!member) co_return Fail(Error("proxy not exist"));
  selected_.Store(std::move(name));
  if (!member->AliveForTestUrl(test_url_)) {
    // Only refreshes the member's liveness; the result itself is not needed.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    auto expected = utils::NewUnsignedRanges<uint16_t>(expected_status_);
    (void)co_await member->URLTest(ctx, test_url_, expected ? *expected : api::StatusRanges{});
  }
  co_return Result<void>{};
}

Result<std::string> Fallback::MarshalJSON() const {
  nlohmann::json j;
  commonJSON(j);
  // Must come before the load of selected_ below: this pick may clear a dead pin, and "fixed" then
  // shows the cleared value.
  j["now"] = choose(false)->Name();
  j["testUrl"] = test_url_;
  j["expectedStatus"] = expected_status_;
  j["fixed"] = selected_.Load();
  // Invalid UTF-8 in a name is replaced; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk::adapter::outboundgroup
