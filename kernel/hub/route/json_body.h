// Request bodies are decoded as one JSON value read from the start of the body; whatever
// follows that value is left unread, as a streaming decoder would.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelk::route {

// None when the body does not start with a JSON value (an empty body included).
std::optional<nlohmann::json> DecodeJsonBody(std::string_view body);

}  // namespace zelk::route
