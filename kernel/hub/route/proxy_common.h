// What the proxy, group and provider sub-trees share: the proxy lookups, the proxy JSON, the
// delay-test query and the handlers that the provider sub-tree reuses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/api/adapters.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/hub/web/http.h"

namespace zelk::route {

// The keys under which the middlewares hand values on.
using contextKey = std::string_view;
inline constexpr contextKey kCtxProxyName = "proxy name";
inline constexpr contextKey kCtxProxy = "proxy";
inline constexpr contextKey kCtxProviderName = "provider name";
inline constexpr contextKey kCtxProvider = "provider";

// The routes of a named collection: GET / lists it, and below `item` (a pattern such as
// "/{name}") the routes of one member run after `parseName` and `find` have named and found it.
void CollectionRoutes(web::Router& r, web::Handler list, std::string_view item, web::Middleware parseName,
                      web::Middleware find, const std::function<void(web::Router&)>& routes);
// The member routes alone, for a collection whose list is served elsewhere.
void MemberRoutes(web::Router& r, std::string_view item, web::Middleware parseName, web::Middleware find,
                  const std::function<void(web::Router&)>& routes);

// Hands on, under `foundKey`, the member of `members` that the value under `nameKey` names, or
// answers 404.
template <class Map>
web::Task<void> HandOnNamed(web::ExchangePtr ex, web::Handler next, std::shared_ptr<const Map> members,
                            contextKey nameKey, contextKey foundKey) {
  const auto* name = ex->Value<std::string>(nameKey);
  typename Map::mapped_type found;
  if (name && members) {
    if (auto it = members->find(*name); it != members->end()) found = it->second;
  }
  if (!found) {
    web::RenderError(*ex->w, 404, web::ErrNotFound());
    co_return;
  }
  ex->values[std::string(foundKey)] = std::move(found);
  co_await next(std::move(ex));
}

// The JSON object {"<name>": <text>, ...} of a map's members in its order, each text from
// `text` (nullopt when it could not be made, the failure already answered); nullopt then.
template <class Map, class Text>
std::optional<std::string> NamedJSON(const Map* members, Text text) {
  std::string out = "{";
  if (members) {
    for (const auto& [name, member] : *members) {
      auto one = text(member);
      if (!one) return std::nullopt;
      if (out.size() > 1) out.push_back(',');
      out += web::QuoteJSON(name);
      out.push_back(':');
      out += *one;
    }
  }
  out.push_back('}');
  return out;
}

web::Task<void> parseProxyName(web::ExchangePtr ex, web::Handler next);
web::Task<void> findProxyByName(web::ExchangePtr ex, web::Handler next);

// The proxy the middlewares found.
api::ProxyPtr FoundProxy(const web::Exchange& ex);

web::Task<void> getProxy(web::ExchangePtr ex);
web::Task<void> getProxyDelay(web::ExchangePtr ex);

// The proxy's JSON text; false (and a 500 written) when it cannot be encoded.
std::optional<std::string> ProxyJSON(web::ResponseWriter& w, const api::Proxy& proxy);

// "timeout" as a decimal integer of at most `bits` signed bits.
std::optional<int64_t> ParseTimeout(std::string_view text, int bits);
// "expected": empty or "*" means any status.
std::optional<api::StatusRanges> ParseExpected(std::string_view text);

// Clears a URL-test or fallback group's fixed choice and remembers the empty selection;
// false for a selector or a proxy that takes no selection.
bool Unfix(const api::Proxy& proxy);

}  // namespace zelk::route
