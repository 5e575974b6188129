#include "kernel/adapter/provider/provider.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/route/proxy_common.h"
#include "kernel/rules/provider/provider.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

namespace cp = api::provider;

namespace {

template <class Base, class Ptr>
std::optional<std::string> ProviderJSON(ResponseWriter& w, const Ptr& provider) {
  auto* base = dynamic_cast<const Base*>(provider.get());
  if (!base) {
    RenderPlain(w, 500, "json: unsupported provider " + provider->Name());
    return std::nullopt;
  }
  auto text = base->MarshalJSON();
  if (!text) {
    RenderPlain(w, 500, text.error().Message());
    return std::nullopt;
  }
  return std::move(*text);
}

template <class Base, class Map>
Task<void> RenderProviders(ExchangePtr ex, std::shared_ptr<const Map> map) {
  std::string out = "{\"providers\":{";
  bool first = true;
  if (map) {
    for (const auto& [name, provider] : *map) {
      auto text = ProviderJSON<Base>(*ex->w, provider);
      if (!text) co_return;
      if (!first) out.push_back(',');
      first = false;
      out += QuoteJSON(name);
      out.push_back(':');
      out += *text;
    }
  }
  out += "}}";
  RenderJSONText(*ex->w, 200, out);
}

cp::ProxyProviderPtr FoundProvider(const Exchange& ex) {
  const auto* p = ex.Value<cp::ProxyProviderPtr>(kCtxProvider);
  return p ? *p : nullptr;
}

Task<void> parseProviderName(ExchangePtr ex, Handler next) {
  ex->values[std::string(kCtxProviderName)] = getEscapeParam(ex->req, "providerName");
  co_await next(std::move(ex));
}

Task<void> findProviderByName(ExchangePtr ex, Handler next) {
  const auto* name = ex->Value<std::string>(kCtxProviderName);
  auto providers = tunnel::Default()->ProviderMapRef();
  cp::ProxyProviderPtr found;
  if (name && providers) {
    if (auto it = providers->find(*name); it != providers->end()) found = it->second;
  }
  if (!found) {
    RenderError(*ex->w, 404, ErrNotFound());
    co_return;
  }
  ex->values[std::string(kCtxProvider)] = std::move(found);
  co_await next(std::move(ex));
}

Task<void> findProviderProxyByName(ExchangePtr ex, Handler next) {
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
    RenderError(*ex->w, 404, ErrNotFound());
    co_return;
  }
  ex->values[std::string(kCtxProxy)] = std::move(found);
  co_await next(std::move(ex));
}

Task<void> getProviders(ExchangePtr ex) {
  co_await RenderProviders<adapter::provider::BaseProvider>(ex, tunnel::Default()->ProviderMapRef());
}

Task<void> getProvider(ExchangePtr ex) {
  if (auto text = ProviderJSON<adapter::provider::BaseProvider>(*ex->w, FoundProvider(*ex))) {
    RenderJSONText(*ex->w, 200, *text);
  }
  co_return;
}

Task<void> updateProvider(ExchangePtr ex) {
  if (auto u = co_await FoundProvider(*ex)->Update(); !u) {
    RenderError(*ex->w, 503, newError(u.error().Message()));
    co_return;
  }
  NoContent(*ex->w);
}

Task<void> healthCheckProvider(ExchangePtr ex) {
  co_await FoundProvider(*ex)->HealthCheck();
  NoContent(*ex->w);
}

Task<void> parseRuleProviderName(ExchangePtr ex, Handler next) {
  ex->values[std::string(kCtxProviderName)] = getEscapeParam(ex->req, "name");
  co_await next(std::move(ex));
}

Task<void> findRuleProviderByName(ExchangePtr ex, Handler next) {
  const auto* name = ex->Value<std::string>(kCtxProviderName);
  auto providers = tunnel::Default()->RuleProvidersSnapshot();
  cp::RuleProviderPtr found;
  if (name && providers) {
    if (auto it = providers->find(*name); it != providers->end()) found = it->second;
  }
  if (!found) {
    RenderError(*ex->w, 404, ErrNotFound());
    co_return;
  }
  ex->values[std::string(kCtxProvider)] = std::move(found);
  co_await next(std::move(ex));
}

Task<void> getRuleProviders(ExchangePtr ex) {
  co_await RenderProviders<rules::provider::BaseRuleProvider>(ex, tunnel::Default()->RuleProvidersSnapshot());
}

Task<void> updateRuleProvider(ExchangePtr ex) {
  auto provider = *ex->Value<cp::RuleProviderPtr>(kCtxProvider);
  if (auto u = co_await provider->Update(); !u) {
    RenderError(*ex->w, 503, newError(u.error().Message()));
    co_return;
  }
  NoContent(*ex->w);
}

}  // namespace

void proxyProviderRouter(Router& r) {
  r.Get("/", getProviders);
  r.Route("/{providerName}", [](Router& s) {
    s.Use(parseProviderName);
    s.Use(findProviderByName);
    s.Get("/", getProvider);
    s.Put("/", updateProvider);
    s.Get("/healthcheck", healthCheckProvider);
    s.Route("/{name}", [](Router& p) {
      p.Use(parseProxyName);
      p.Use(findProviderProxyByName);
      p.Get("/", getProxy);
      p.Get("/healthcheck", getProxyDelay);
    });
  });
}

void ruleProviderRouter(Router& r) {
  r.Get("/", getRuleProviders);
  r.Route("/{name}", [](Router& s) {
    s.Use(parseRuleProviderName);
    s.Use(findRuleProviderByName);
    s.Put("/", updateRuleProvider);
  });
}

}  // namespace zelk::route
