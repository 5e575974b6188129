/*
 * Guards routes with a shared secret: Passes judges the request, and the middleware then either
 * answers 401 itself or awaits the next handler.
 */
#include "kernel/hub/web/middleware.h"

namespace zelk::web {

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered rather than returned at the first one, so the time taken does not
  // tell where texts of equal length differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

namespace {

bool Passes(const Request& req, const std::string& secret) {
  if (req.header.Get("Upgrade") == "websocket") {
    auto token = req.Query("token");
    // A non-empty token decides alone; an empty one leaves it to the Authorization header.
    if (!token.empty()) return safeEqual(token, secret);
  }
  auto header = req.header.Get("Authorization");
  auto space = header.find(' ');
  if (space == std::string::npos) return false;
  if (std::string_view(header).substr(0, space) != "Bearer") return false;
  return safeEqual(std::string_view(header).substr(space + 1), secret);
}

}  // namespace

Middleware authentication(std::string secret) {
  return [secret = std::move(secret)](ExchangePtr ex, Handler next) -> Task<void> {
    if (!Passes(ex->req, secret)) {
      RenderError(*ex->w, 401, ErrUnauthorized());
      co_return;
    }
    co_await next(std::move(ex));
  };
}

}  // namespace zelk::web
