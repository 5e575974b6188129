// A small text wildcard matcher for domain-wildcard and process-name rules: "*" matches any
// run of bytes (also none), "?" exactly one byte, every other byte itself, case-sensitively.
#pragma once

#include <string_view>

namespace zelk::wildcard {

bool Match(std::string_view pattern, std::string_view subject);

}  // namespace zelk::wildcard
