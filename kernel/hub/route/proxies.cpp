#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/group.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/hub/route/mounts.h"
#include "kernel/hub/route/proxy_common.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

namespace og = adapter::outboundgroup;

namespace {

Task<void> getProxies(ExchangePtr ex) {
  auto proxies = tunnel::Default()->ProxyMapRef();
  std::string out = "{\"proxies\":{";
  bool first = true;
  if (proxies) {
    for (const auto& [name, proxy] : *proxies) {
      auto text = ProxyJSON(*ex->w, *proxy);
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

Task<void> updateProxy(ExchangePtr ex) {
  auto body = DecodeJSON(ex->req);
  if (!body || !body->is_object() || (body->contains("name") && !(*body)["name"].is_string())) {
    RenderError(*ex->w, 400, ErrBadRequest());
    co_return;
  }
  std::string member = body->value("name", std::string());
  auto proxy = FoundProxy(*ex);
  auto adapter = proxy->Adapter();
  auto* selectable = dynamic_cast<og::SelectAble*>(adapter.get());
  if (!selectable) {
    RenderError(*ex->w, 400, newError("Must be a Selector"));
    co_return;
  }
  if (auto set = co_await selectable->Set(member); !set) {
    RenderError(*ex->w, 400, newError("Selector update error: " + set.error().Message()));
    co_return;
  }
  // Stored on the blocking pool: the cache file's write may wait for the disk.
  co_await RunBlocking([&] { cachefile::Cache().SetSelected(proxy->Name(), member); });
  NoContent(*ex->w);
}

Task<void> unfixedProxy(ExchangePtr ex) {
  if (!Unfix(*FoundProxy(*ex))) {
    RenderError(*ex->w, 400, ErrBadRequest());
    co_return;
  }
  NoContent(*ex->w);
}

og::ProxyGroup* AsGroup(const api::Proxy& proxy) {
  return dynamic_cast<og::ProxyGroup*>(proxy.Adapter().get());
}

Task<void> getGroups(ExchangePtr ex) {
  auto proxies = tunnel::Default()->ProxyMapRef();
  std::string out = "{\"proxies\":[";
  bool first = true;
  if (proxies) {
    for (const auto& [name, proxy] : *proxies) {
      if (!AsGroup(*proxy)) continue;
      auto text = ProxyJSON(*ex->w, *proxy);
      if (!text) co_return;
      if (!first) out.push_back(',');
      first = false;
      out += *text;
    }
  }
  out += "]}";
  RenderJSONText(*ex->w, 200, out);
}

Task<void> getGroup(ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  if (!AsGroup(*proxy)) {
    RenderError(*ex->w, 404, ErrNotFound());
    co_return;
  }
  if (auto text = ProxyJSON(*ex->w, *proxy)) RenderJSONText(*ex->w, 200, *text);
}

Task<void> getGroupDelay(ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  auto adapter = proxy->Adapter();
  auto* group = dynamic_cast<og::ProxyGroup*>(adapter.get());
  if (!group) {
    RenderError(*ex->w, 404, ErrNotFound());
    co_return;
  }
  (void)Unfix(*proxy);
  auto url = ex->req.Query("url");
  auto timeout = ParseTimeout(ex->req.Query("timeout"), 32);
  auto expected = ParseExpected(ex->req.Query("expected"));
  if (!timeout || !expected) {
    RenderError(*ex->w, 400, ErrBadRequest());
    co_return;
  }
  auto [ctx, cancel] = WithTimeout(ex->ctx, std::chrono::milliseconds(*timeout));
  auto delays = co_await group->URLTest(ctx, url, *expected);
  if (!delays) {
    RenderError(*ex->w, 504, newError(delays.error().Message()));
    co_return;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [member, delay] : *delays) j[member] = delay;
  RenderJSON(*ex->w, 200, j);
}

}  // namespace

void proxyRouter(Router& r) {
  r.Get("/", getProxies);
  r.Route("/{name}", [](Router& s) {
    s.Use(parseProxyName);
    s.Use(findProxyByName);
    s.Get("/", getProxy);
    s.Get("/delay", getProxyDelay);
    s.Put("/", updateProxy);
    s.Delete("/", unfixedProxy);
  });
}

void groupRouter(Router& r) {
  r.Get("/", getGroups);
  r.Route("/{name}", [](Router& s) {
    s.Use(parseProxyName);
    s.Use(findProxyByName);
    s.Get("/", getGroup);
    s.Get("/delay", getGroupDelay);
  });
}

}  // namespace zelk::route
