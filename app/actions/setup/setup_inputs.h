// The user's test URL as a test URL of its own, without the remote configuration.
#pragma once

#include <string>

namespace zelk::app {

// The user's test URL trimmed when it is a URL, else the built-in one.
std::string UserOrDefaultTestUrl(const std::string& userUrl);

}  // namespace zelk::app
