/*
 * Looks up the proxy that a request names, answers with its JSON or a delay test, and wires up the
 * routes of named collections. Data travels through ex->values: parseProxyName stores the name,
 * findProxyByName swaps it for a proxy or ends the request with 404, and the handlers read the
 * proxy back through FoundProxy. That order is a precondition, since getProxy and getProxyDelay
 * take a found proxy for granted.
 */
#include "kernel/hub/route/proxy_common.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outboundgroup/group.h"
#include "kernel/component/profile/cachefile/cachefile.h"
#include "kernel/tunnel/tunnel.h"

namespace zelk::route {

namespace og = adapter::outboundgroup;

web::Task<void> parseProxyName(web::ExchangePtr ex, web::Handler next) {
  // A name may hold a slash: a/b is requested as a%2Fb, so it stays one path segment until it is
  // decoded here.
  ex->values[std::string(kCtxProxyName)] = web::getEscapeParam(ex->req, "name");
  co_await next(std::move(ex));
}

web::Task<void> findProxyByName(web::ExchangePtr ex, web::Handler next) {
  // The coroutine holds the map through a shared pointer, so the map stays alive for the lookup
  // even if the tunnel's proxies are replaced meanwhile.
  co_await HandOnNamed(std::move(ex), std::move(next), tunnel::Default()->ProxyMapRef(), kCtxProxyName, kCtxProxy);
}

void CollectionRoutes(web::Router& r, web::Handler list, std::string_view item, web::Middleware parseName,
                      web::Middleware find, const std::function<void(web::Router&)>& routes) {
  // The list sits outside the item route, so it runs without the two lookup middlewares.
  r.Get("/", std::move(list));
  MemberRoutes(r, item, std::move(parseName), std::move(find), routes);
}

void MemberRoutes(web::Router& r, std::string_view item, web::Middleware parseName, web::Middleware find,
                  const std::function<void(web::Router&)>& routes) {
  // The lambda captures by reference and moves the middlewares out, so it relies on Route calling
  // it once, before this function returns. parseName has to be installed first because find reads
  // the name it stores.
  r.Route(item, [&](web::Router& s) {
    s.Use(std::move(parseName));
    s.Use(std::move(find));
    routes(s);
  });
}

api::ProxyPtr FoundProxy(const web::Exchange& ex) {
  const auto* p = ex.Value<api::ProxyPtr>(kCtxProxy);
  return p ? *p : nullptr;
}

std::optional<std::string> ProxyJSON(web::ResponseWriter& w, const api::Proxy& proxy) {
  auto text = proxy.MarshalJSON();
  if (!text) {
    web::RenderPlain(w, 500, text.error().Message());
    // The 500 is already written at this point, so a caller that gets nullopt must not write a
    // reply of its own.
    return std::nullopt;
  }
  return std::move(*text);
}

web::Task<void> getProxy(web::ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  if (auto text = ProxyJSON(*ex->w, *proxy)) web::RenderJSONText(*ex->w, 200, *text);
  co_return;
}

std::optional<int64_t> ParseTimeout(std::string_view text, int bits) {
  std::string_view digits = text;
  // from_chars takes a leading minus but refuses a plus, so the plus is dropped by hand.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Leftover text is refused too: "12ms" parses as 12 but stops at the m.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // With 16 bits this is 32767, so 40000 is refused while -32768 still passes; with 32 bits 40000
  // fits. The shift needs bits below 64.
  const int64_t max = (int64_t{1} << (bits - 1)) - 1;
  if (v > max || v < -max - 1) return std::nullopt;
  return v;
}

std::optional<api::StatusRanges> ParseExpected(std::string_view text) {
  auto r = utils::NewUnsignedRanges<uint16_t>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

web::Task<void> getProxyDelay(web::ExchangePtr ex) {
  auto proxy = FoundProxy(*ex);
  auto url = ex->req.Query("url");
  auto timeout = ParseTimeout(ex->req.Query("timeout"), 16);
  auto expected = ParseExpected(ex->req.Query("expected"));
  // A missing timeout is an empty text and gives 400, while a missing expected is accepted.
  if (!timeout || !expected) {
    web::RenderError(*ex->w, 400, web::ErrBadRequest());
    co_return;
  }
  // A context of its own: the test runs to its deadline even when the client goes away.
  auto deadline = Clock::now() + std::chrono::milliseconds(*timeout);
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  auto delay = co_await proxy->URLTest(ctx, url, *expected);
  // The context learns of its deadline from the timer thread; the clock tells at once.
  if (ctx.Err() || Clock::now() >= deadline) {
    web::RenderError(*ex->w, 504, web::ErrRequestTimeout());
    co_return;
  }
  // A delay of 0 counts as a failure just like an error. Late results never get here, as the
  // deadline check comes first.
  if (!delay || *delay == 0) {
    web::RenderError(*ex->w, 503, web::newError("An error occurred in the delay test"));
    co_return;
  }
  nlohmann::ordered_json j;
  j["delay"] = *delay;
  web::RenderJSON(*ex->w, 200, j);
}

bool Unfix(const api::Proxy& proxy) {
  auto adapter = proxy.Adapter();
  auto* selectable = dynamic_cast<og::SelectAble*>(adapter.get());
  // The cast gives null for an adapter that takes no selection; the type check then turns a
  // Selector down as well.
  if (!selectable || adapter->Type() == api::AdapterType::Selector) return false;
  selectable->ForceSet("");
  // The stored selection is emptied along with the live one, otherwise the old choice would stay
  // on record.
  cachefile::Cache().SetSelected(proxy.Name(), "");
  return true;
}

}  // namespace zelk::route
