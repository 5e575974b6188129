/*
 * Resolves the stored name against the current members on every use, so a change of members or of
 * the choice takes effect at the next call. The choice is just a name in a guarded text: Set
 * stores it after a membership check, ForceSet without one.
 */
#include "kernel/adapter/outboundgroup/selector.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "kernel/api/check_url.h"

namespace zelk::adapter::outboundgroup {

using api::ProxyPtr;

Result<std::shared_ptr<Selector>> NewSelector(std::string defaultSelected, ProxyPtr emptyFallback,
                                              std::vector<ProxyProviderPtr> providers,
                                              const GroupCommonOption& option) {
  auto parts =
      NewGroupBase(BaseOptionOf(api::AdapterType::Selector, std::move(emptyFallback), std::move(providers), option));
  if (!parts) return Fail(std::move(parts.error()));
  return std::make_shared<Selector>(std::move(*parts), option, std::move(defaultSelected));
}

Selector::Selector(GroupBaseParts parts, const GroupCommonOption& option, std::string selected)
    : ChoiceGroup(std::move(parts), option.DisableUDP), selected_(std::move(selected)), test_url_(option.URL) {}

ProxyPtr Selector::choose(bool touch) const {
  ProxyList members = GetProxies(touch);
  const std::string selected = selected_.Load();
  for (const auto& p : *members) {
    if (p->Name() == selected) return p;
  }
  // front() needs a non-empty list, so this relies on GetProxies to supply at least one member.
  return members->front();
}

netio::Task<Result<api::ConnPtr>> Selector::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto conn = co_await choose(true)->DialContext(std::move(ctx), std::move(metadata));
  // The member's name is already in the chain, so the group's follows it: A, then G.
  if (conn) (*conn)->AppendToChains(*this);
  co_return conn;
}

void Selector::ForceSet(std::string name) { selected_.Store(std::move(name)); }

netio::Task<Result<void>> Selector::Set(std::string name) {
  if (!memberNamed(name)) co_return Fail(Error("proxy not exist"));
  selected_.Store(std::move(name));
  co_return Result<void>{};
}

Result<std::string> Selector::MarshalJSON() const {
  nlohmann::json j;
  commonJSON(j);
  j["now"] = choose(false)->Name();
  // The default URL is shown as an empty string.
  j["testUrl"] = test_url_ == api::DefaultCheckURL.Load() ? "" : test_url_;
  // With the replace handler, a name holding invalid UTF-8 does not make dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelk::adapter::outboundgroup
