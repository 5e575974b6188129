/*
 * Turns a request body into a JSON value and reports a parse error as an empty optional.
 */
#include "kernel/hub/route/json_body.h"

#include <sstream>

namespace zelk::route {

std::optional<nlohmann::json> DecodeJsonBody(std::string_view body) {
  nlohmann::json json;
  try {
    // json::parse would reject trailing text; the stream operator stops after one value.
    std::istringstream in{std::string(body)};
    in >> json;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return json;
}

}  // namespace zelk::route
