// The SHA-256 of the core executable that ships with this helper, 64 lowercase hexadecimal
// characters, fixed when the helper is built (empty when the build had no core).
#pragma once

#include <string_view>

namespace zelk::helper_main {
extern const std::string_view kBuiltinCoreSha256;
}
