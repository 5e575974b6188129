/*
 * Serves the proxy providers and rule providers of the tunnel. A request for a named provider
 * first passes two middlewares: one puts the name from the path into the exchange's values, the
 * next looks the provider up and stores it under kCtxProvider, where the handler finds it. Both
 * trees use the same keys with different pointer types, so a handler has to ask for the type its
 * own tree stored.
 */
#include "kernel/adapter/provider/provider.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/route/proxy_common.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

namespace cp = api::provider;

namespace {

// Encodes through the concrete Base, since the JSON form is reached by a cast from the provider
// interface. On failure it has already written the 500 reply, so a caller that gets an empty
// optional must not write again.
template <class Base, class Ptr>
std::optional<std::string> ProviderJSON(web::ResponseWriter& w, const Ptr& provider) {
  auto* base = dynamic_cast<const Base*>(provider.get());
  if (!base) {
    web::RenderPlain(w, 500, "json: unsupported provider " + provider->Name());
    return std::nullopt;
  }
  auto text = base->MarshalJSON();
  if (!text) {
    web::RenderPlain(w, 500, text.error().Message());
    return std::nullopt;
  }
  return std::move(*text);
}

// Takes the map as a shared pointer by value, which keeps this snapshot alive while it is encoded.
// The entries are already JSON text and are spliced in as they are; an empty body means that an
// error reply has gone out.
template <class Base, class Map>
web::Task<void> RenderProviders(web::ExchangePtr ex, std::shared_ptr<const Map> map) {
  auto body = NamedJSON(map.get(), [&](const auto& provider) { return ProviderJSON<Base>(*ex->w, provider); });
  if (body) web::RenderJSONText(*ex->w, 200, "{\"providers\":" + *body + "}");
  co_return;
}

// Updates the provider now: 204, or 503 with the reason.
template <class Ptr>
web::Task<void> AnswerUpdate(web::ExchangePtr ex, Ptr provider) {
  if (auto u = co_await provider->Update(); !u) {
    web::RenderError(*ex->w, 503, web::newError(u.error().Message()));
    co_return;
  }
  web::NoContent(*ex->w);
}

// Null when no proxy provider was stored for this request.
cp::ProxyProviderPtr FoundProvider(const web::Exchange& ex) {
  const auto* p = ex.Value<cp::ProxyProviderPtr>(kCtxProvider);
  return p ? *p : nullptr;
}

// The parameter must match the placeholder in the route pattern. It differs from the proxy's
// "name" because a nested path holds both.
web::Task<void> parseProviderName(web::ExchangePtr ex, web::Handler next) {
  ex->values[std::string(kCtxProviderName)] = web::getEscapeParam(ex->req, "providerName");
  co_await next(std::move(ex));
}

web::Task<void> findProviderByName(web::ExchangePtr ex, web::Handler next) {
  co_await HandOnNamed(std::move(ex), std::move(next), tunnel::Default()->ProviderMapRef(), kCtxProviderName,
                       kCtxProvider);
}

// Looks for the proxy among this provider's own proxies, and the first match wins: for
// /providers/proxies/A/B a B known elsewhere does not count. It needs the proxy name and the
// provider stored by earlier middlewares; if either is missing, the answer is 404.
web::Task<void> findProviderProxyByName(web::ExchangePtr ex, web::Handler next) {
  const auto* name = ex->Value<std::string>(kCtxProxyName);
  auto provider = FoundProvider(*ex);
  api::ProxyPtr found;
  if (name && provider) {
    for (const auto& proxy : provider->Proxies()) {
      if (proxy->Name() == *name) {
        found = proxy;
        break;
      }
    }
  }
  if (!found) {
    web::RenderError(*ex->w, 404, web::ErrNotFound());
    co_return;
  }
  // Stored under the common proxy key, so that the handlers shared with the proxy routes can serve
  // it.
  ex->values[std::string(kCtxProxy)] = std::move(found);
  co_await next(std::move(ex));
}

web::Task<void> getProviders(web::ExchangePtr ex) {
  co_await RenderProviders<adapter::provider::BaseProvider>(ex, tunnel::Default()->ProviderMapRef());
}

web::Task<void> getProvider(web::ExchangePtr ex) {
  if (auto text = ProviderJSON<adapter::provider::BaseProvider>(*ex->w, FoundProvider(*ex))) {
    web::RenderJSONText(*ex->w, 200, *text);
  }
  co_return;
}

web::Task<void> updateProvider(web::ExchangePtr ex) {
  // Fetched in a statement of its own because the next one moves ex away, and the order in which
  // arguments are evaluated is not fixed.
  auto provider = FoundProvider(*ex);
  co_await AnswerUpdate(std::move(ex), std::move(provider));
}

web::Task<void> healthCheckProvider(web::ExchangePtr ex) {
  // The reply waits for the check to finish but does not carry its outcome; that is read with a
  // later GET.
  co_await FoundProvider(*ex)->HealthCheck();
  web::NoContent(*ex->w);
}

web::Task<void> parseRuleProviderName(web::ExchangePtr ex, web::Handler next) {
  ex->values[std::string(kCtxProviderName)] = web::getEscapeParam(ex->req, "name");
  co_await next(std::move(ex));
}

web::Task<void> findRuleProviderByName(web::ExchangePtr ex, web::Handler next) {
  co_await HandOnNamed(std::move(ex), std::move(next), tunnel::Default()->RuleProvidersSnapshot(), kCtxProviderName,
                       kCtxProvider);
}

web::Task<void> getRuleProviders(web::ExchangePtr ex) {
  co_await RenderProviders<rules::provider::BaseRuleProvider>(ex, tunnel::Default()->RuleProvidersSnapshot());
}

web::Task<void> updateRuleProvider(web::ExchangePtr ex) {
  auto provider = *ex->Value<cp::RuleProviderPtr>(kCtxProvider);
  co_await AnswerUpdate(std::move(ex), std::move(provider));
}

}  // namespace

// The name parser stands before the finder that reads its result. A request for
// /providers/proxies/A/B/healthcheck passes parseProviderName, findProviderByName, parseProxyName
// and findProviderProxyByName before it reaches getProxyDelay.
void proxyProviderRouter(web::Router& r) {
  CollectionRoutes(r, getProviders, "/{providerName}", parseProviderName, findProviderByName, [](web::Router& s) {
    s.Get("/", getProvider);
    s.Put("/", updateProvider);
    s.Get("/healthcheck", healthCheckProvider);
    MemberRoutes(s, "/{name}", parseProxyName, findProviderProxyByName, [](web::Router& p) {
      p.Get("/", getProxy);
      // The same handler that the proxy tree offers as /delay.
      p.Get("/healthcheck", getProxyDelay);
    });
  });
}

void ruleProviderRouter(web::Router& r) {
  CollectionRoutes(r, getRuleProviders, "/{name}", parseRuleProviderName, findRuleProviderByName,
                   [](web::Router& s) { s.Put("/", updateRuleProvider); });
}

}  // namespace zelk::route
