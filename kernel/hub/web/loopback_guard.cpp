// Without a secret the control server trusts whoever reaches it, and a web page in the user's
// browser reaches a loopback port too: directly, from another origin, or through DNS rebinding
// (a name of the page's site rebound to 127.0.0.1, which makes the request same-origin to the
// browser but carries the page's name in Host). The guard lets through only what a local tool
// or the server's own UI sends: a loopback Host, and no Origin or one the list names.
#include <strings.h>

#include <cctype>

#include "kernel/api/metadata.h"
#include "kernel/common/netio/addr.h"
#include "kernel/hub/web/middleware.h"
#include "kernel/hub/web/origin_list.h"

namespace zelk::web {

namespace {

// The host of a Host header value, lower case: "[::1]:9090" -> "::1", "LocalHost:80" -> "localhost".
std::string HostPart(std::string_view value) {
  std::string_view host = value;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "localhost" and its subdomains always mean this machine (RFC 6761), and so do the loopback
// addresses; any other name may be one an attacker resolves to 127.0.0.1.
bool LoopbackHost(std::string_view value) {
  auto host = HostPart(value);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = netio::ParseIP(host);
  return ip && IsLoopbackAddress(*ip);
}

// The page that the server itself serves (its /ui) sends its own origin with writes.
bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() == scheme.size() + host.size() && strncasecmp(origin.data(), scheme.data(), scheme.size()) == 0 &&
        strncasecmp(origin.data() + scheme.size(), host.data(), host.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsLoopbackAddress(const boost::asio::ip::address& ip) { return api::Unmap(ip).is_loopback(); }

Middleware loopbackOnly(Cors cors) {
  auto origins = std::make_shared<const OriginList>(cors.AllowOrigins);
  return [origins](ExchangePtr ex, Handler next) -> Task<void> {
    const auto& req = ex->req;
    // A browser always sends Host; a request without one comes from a local tool.
    auto host = req.header.Get("Host");
    if (req.header.Has("Host") && !LoopbackHost(host)) {
      RenderError(*ex->w, 403,
                  newError("Host not allowed: a control server without a secret answers loopback names only"));
      co_return;
    }
    if (req.header.Has("Origin")) {
      auto origin = req.header.Get("Origin");
      if (!SameOrigin(origin, host) && !origins->Names(origin)) {
        RenderError(*ex->w, 403,
                    newError("Origin not allowed: a control server without a secret answers listed origins only"));
        co_return;
      }
    }
    co_await next(std::move(ex));
  };
}

}  // namespace zelk::web
