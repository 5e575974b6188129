/*
 * Defines the shared check URL, which starts out as DefaultTestURL.
 */
#include "kernel/constant/check_url.h"

#include "kernel/constant/version.h"

namespace zelk::constant {

atomic::TypedValue<std::string> DefaultCheckURL{std::string(DefaultTestURL)};

}  // namespace zelk::constant
