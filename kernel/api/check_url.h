// The default URL of delay tests: groups and providers without a test URL of their own use
// it. Starts as the built-in connectivity check; the core replaces it with the test URL of its
// setup call before it loads a configuration.
#pragma once

#include <string>

#include "kernel/common/atomic/typed.h"

namespace zelk::api {

extern atomic::TypedValue<std::string> DefaultCheckURL;

}  // namespace zelk::api
