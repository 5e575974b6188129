// Test support: what the core logged about failed dials (the log stream must have been started
// with "startLog" for the lines to be pushed).
#pragma once

#include <string>
#include <vector>

#include "tests/core/core_session.h"

namespace zelk::testing {

// The errors the core logged for dials through `proxy` to `target` ("host:port"), oldest first.
std::vector<std::string> DialErrors(const CoreSession& s, const std::string& proxy, const std::string& target);

}  // namespace zelk::testing
