/*
 * Defines the shared default delay-test URL, initially a copy of DefaultTestURL.
 */
#include "kernel/api/check_url.h"

#include "kernel/api/version.h"

namespace zelk::api {

atomic::TypedValue<std::string> DefaultCheckURL{std::string(DefaultTestURL)};

}  // namespace zelk::api
