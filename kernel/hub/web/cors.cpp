/*
 * Decides which origins get CORS grants. corsMiddleware builds one immutable Policy that its
 * requests share; an OPTIONS request with both Origin and Access-Control-Request-Method is
 * answered by Preflight and goes no further, while other requests pass on to next. A refused
 * origin gets no error status here: the grant headers are left out, and the browser keeps the
 * reply from the page.
 */
#include <strings.h>

#include <algorithm>
#include <cctype>

#include "kernel/hub/web/middleware.h"
#include "kernel/hub/web/origin_list.h"

namespace zelk::web {

namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kHeaders[] = {"Content-Type", "Authorization", "Origin"};
constexpr std::string_view kMaxAge = "300";

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative char values.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Without a secret every page the user's browser opens could drive the server, so only the
// origins the settings name get CORS grants then: "*" and the empty list grant nothing.
struct Policy {
  // Must stay declared before allOrigins, which is computed from it: members are initialised in
  // declaration order.
  OriginList origins;
  bool allOrigins;
  bool privateNetwork;

  Policy(const Cors& cors, bool namedOnly)
      : origins(cors.AllowOrigins),
        allOrigins(origins.AllowsEvery() && !namedOnly),
        privateNetwork(cors.AllowPrivateNetwork) {}

  bool OriginAllowed(std::string_view origin) const { return allOrigins || origins.Names(origin); }

  std::string AllowOriginValue(std::string_view origin) const {
    return allOrigins ? std::string("*") : std::string(origin);
  }
};

bool MethodAllowed(std::string_view method) {
  auto up = Upper(method);
  if (up == "OPTIONS") return true;
  return std::ranges::find(kMethods, std::string_view(up)) != std::end(kMethods);
}

// An empty list passes and empty items are skipped: "content-type, ,Origin" is allowed, while
// "Origin, X-Foo" fails at its second item.
bool HeadersAllowed(std::string_view list) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    bool known = std::ranges::any_of(kHeaders, [&](std::string_view h) {
      // The views need not end in a null byte, so equal sizes are checked first; that also keeps
      // "Origins" from matching "Origin".
      return h.size() == item.size() && strncasecmp(h.data(), item.data(), h.size()) == 0;
    });
    if (!known) return false;
  }
  return true;
}

void Preflight(const Policy& p, const Request& req, ResponseWriter& w) {
  auto& h = w.Header();
  h.Add("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  auto origin = req.header.Get("Origin");
  auto method = req.header.Get("Access-Control-Request-Method");
  auto headers = req.header.Get("Access-Control-Request-Headers");
  // One failed check withholds every grant, yet the status below is still 200.
  if (!origin.empty() && p.OriginAllowed(origin) && MethodAllowed(method) && HeadersAllowed(headers)) {
    h.Set("Access-Control-Allow-Origin", p.AllowOriginValue(origin));
    h.Set("Access-Control-Allow-Methods", Upper(method));
    if (!headers.empty()) h.Set("Access-Control-Allow-Headers", headers);
    h.Set("Access-Control-Max-Age", std::string(kMaxAge));
    if (p.privateNetwork && req.header.Get("Access-Control-Request-Private-Network") == "true") {
      h.Set("Access-Control-Allow-Private-Network", "true");
    }
  }
  w.WriteHeader(200);
}

}  // namespace

Middleware corsMiddleware(Cors cors, bool namedOriginsOnly) {
  auto policy = std::make_shared<const Policy>(cors, namedOriginsOnly);
  return [policy](ExchangePtr ex, Handler next) -> Task<void> {
    const auto& req = ex->req;
    if (req.method == "OPTIONS" && req.header.Has("Origin") && req.header.Has("Access-Control-Request-Method")) {
      Preflight(*policy, req, *ex->w);
      co_return;
    }
    // Added even when no grant follows, so that a cache does not reuse a reply made for one origin
    // for another.
    ex->w->Header().Add("Vary", "Origin");
    auto origin = req.header.Get("Origin");
    if (!origin.empty() && policy->OriginAllowed(origin) && MethodAllowed(req.method)) {
      ex->w->Header().Set("Access-Control-Allow-Origin", policy->AllowOriginValue(origin));
    }
    co_await next(std::move(ex));
  };
}

}  // namespace zelk::web
