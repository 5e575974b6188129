/*
 * Answers the routes of proxies and proxy groups: reading them as JSON, choosing a group's member,
 * undoing a fixed choice and measuring delays. Both trees resolve the name in the path with the
 * same middlewares, so a plain proxy can reach a group handler, which therefore checks the adapter
 * and answers 404. What a proxy can do is found by casting its adapter: SelectAble for choosing,
 * ProxyGroup for the group routes.
 */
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

web::Task<void> getProxies(web::ExchangePtr ex) {
  auto proxies = tunnel::Default()->ProxyMapRef();
  auto body = NamedJSON(proxies.get(), [&](const api::ProxyPtr& proxy) { return ProxyJSON(*ex->w, *proxy); });
  if (body) web::RenderJSONText(*ex->w, 200, "{\"proxies\":" + *body + "}");
  co_return;
}

// Sets the member in the running group first and stores it afterwards, so a choice that the group
// refused never reaches the cache file.
web::Task<void> updateProxy(web::ExchangePtr ex) {
  auto body = web::DecodeJSON(ex->req);
  // The types are checked up front because value() below throws on a non-object and on a name that
  // is not a string.
  if (!body || !body->is_object() || (body->contains("name") && !(*body)["name"].is_string())) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  // A body such as {} gives an empty member, and Set decides what becomes of it.
  std::string member = body->value("name", std::string());
  auto proxy = FoundProxy(*ex);
  // Held in a local so that the raw pointer from the cast stays valid across the co_await.
  auto adapter = proxy->Adapter();
  auto* selectable = dynamic_cast<og::SelectAble*>(adapter.get());
  if (!selectable) {
    web::RenderError(*ex->w, 400, web::newError("Must be a Selector"));
    co_return;
  }
  if (auto set = co_await selectable->Set(member); !set) {
    web::RenderError(*ex->w, 400, web::newError("Selector update error: " + set.error().Message()));
    co_return;
  }
  // Stored on the blocking pool: the cache file's write may wait for the disk.
  co_await RunBlocking([&] { cachefile::Cache().SetSelected(proxy->Name(), member); });
  web::NoContent(*ex->w);
}

web::Task<void> unfixedProxy(web::ExchangePtr ex) {
  if (!Unfix(*FoundProxy(*ex))) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  web::NoContent(*ex->w);
}

// Used as a yes-or-no test; code that goes on to call the group keeps the adapter itself, as
// getGroupDelay does.
og::ProxyGroup* AsGroup(const api::Proxy& proxy) { return dynamic_cast<og::ProxyGroup*>(proxy.Adapter().get()); }

// Lists the groups as an array, where getProxies answers an object keyed by name. Without a proxy
// map the result is an empty array.
web::Task<void> getGroups(web::ExchangePtr ex) {
  auto proxies = tunnel::Default()->ProxyMapRef();
  std::string out = "{\"proxies\":[";
  bool first = true;
  if (proxies) {
    for (const auto& [name, proxy] : *proxies) {
      if (!AsGroup(*proxy)) continue;
      auto text = ProxyJSON(*ex->w, *proxy);
      // ProxyJSON has written the error reply by now; nothing of the list was sent yet, so
      // stopping here is enough.
      if (!text) co_return;
      if (!first) out.push_back(',');
      first = false;
      out += *text;
    }
  }
  out += "]}";
  web::RenderJSONText(*ex->w, 200, out);
}

web::Task<void> getGroup(web::ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  if (!AsGroup(*proxy)) {
    web::RenderError(*ex->w, 404, web::ErrNotFound());
    co_return;
  }
  if (auto text = ProxyJSON(*ex->w, *proxy)) web::RenderJSONText(*ex->w, 200, *text);
}

// Tests the group's members against the given URL and answers an object of member names and
// delays; a failed test as a whole becomes 504.
web::Task<void> getGroupDelay(web::ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  auto adapter = proxy->Adapter();
  auto* group = dynamic_cast<og::ProxyGroup*>(adapter.get());
  if (!group) {
    web::RenderError(*ex->w, 404, web::ErrNotFound());
    co_return;
  }
  (void)Unfix(*proxy);
  auto url = ex->req.Query("url");
  auto timeout = ParseTimeout(ex->req.Query("timeout"), 32);
  auto expected = ParseExpected(ex->req.Query("expected"));
  if (!timeout || !expected) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  // One limit in milliseconds for the whole URLTest call: timeout=5000 gives the group five
  // seconds together, not five for each member.
  auto [ctx, cancel] = WithTimeout(ex->ctx, std::chrono::milliseconds(*timeout));
  auto delays = co_await group->URLTest(ctx, url, *expected);
  if (!delays) {
    web::RenderError(*ex->w, 504, web::newError(delays.error().Message()));
    co_return;
  }
  // Made an object explicitly, because a default value is null and an empty result would then be
  // sent as null instead of {}.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [member, delay] : *delays) j[member] = delay;
  web::RenderJSON(*ex->w, 200, j);
}

}  // namespace

void proxyRouter(web::Router& r) {
  CollectionRoutes(r, getProxies, "/{name}", parseProxyName, findProxyByName, [](web::Router& s) {
    s.Get("/", getProxy);
    s.Get("/delay", getProxyDelay);
    s.Put("/", updateProxy);
    s.Delete("/", unfixedProxy);
  });
}

// Offers reading and delay tests; a member is chosen with PUT on the proxy tree, under the group's
// name.
void groupRouter(web::Router& r) {
  CollectionRoutes(r, getGroups, "/{name}", parseProxyName, findProxyByName, [](web::Router& s) {
    s.Get("/", getGroup);
    s.Get("/delay", getGroupDelay);
  });
}

}  // namespace zelk::route
