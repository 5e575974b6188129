// What a configuration or maintenance handler answers, before a control server writes it:
// a status, at most one body, and work that may only start once the reply is on the wire
// (a restart must not replace the process before the client has its answer).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zelk::route {

struct RouteResult {
  int Status = 204;
  // No body (204), a JSON value to encode, or stored JSON bytes passed on as they are.
  std::variant<std::monostate, nlohmann::ordered_json, std::string> Body;
  // Run once, after the reply was flushed to the client.
  std::function<void()> AfterFlush;
};

inline RouteResult NoContent() { return {}; }
RouteResult JsonResult(int status, nlohmann::ordered_json body);
// {"message": text}
RouteResult ErrorResult(int status, std::string_view message);

}  // namespace zelk::route
