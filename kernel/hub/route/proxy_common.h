// What the proxy, group and provider sub-trees share: the proxy lookups, the proxy JSON, the
// delay-test query and the handlers that the provider sub-tree reuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernel/common/utils/ranges.h"
#include "kernel/api/adapters.h"
#include "kernel/hub/web/http.h"

namespace zelk::route {

// The keys under which the middlewares hand values on.
using contextKey = std::string_view;
inline constexpr contextKey kCtxProxyName = "proxy name";
inline constexpr contextKey kCtxProxy = "proxy";
inline constexpr contextKey kCtxProviderName = "provider name";
inline constexpr contextKey kCtxProvider = "provider";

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
