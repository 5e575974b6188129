/*
 * Builds replies whose AfterFlush stays empty until a caller sets it; errors take the same JSON
 * path.
 */
#include "kernel/hub/route/route_result.h"

namespace zelk::route {

RouteResult JsonResult(int status, nlohmann::ordered_json body) {
  RouteResult r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

RouteResult ErrorResult(int status, std::string_view message) {
  return JsonResult(status, nlohmann::ordered_json{{"message", std::string(message)}});
}

}  // namespace zelk::route
