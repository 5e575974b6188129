# Writes the helper's built-in core digest: DIGEST when given, else the SHA-256 of CORE, else
# none (a digest that matches nothing).
if(NOT DEFINED DIGEST)
  set(DIGEST "")
  if(DEFINED CORE)
    file(SHA256 "${CORE}" DIGEST)
  endif()
endif()
file(CONFIGURE OUTPUT "${OUT}" CONTENT [=[
// Generated when the helper is built: the SHA-256 of the core executable it may start.
#include "helper/main/core_digest.h"

namespace zelk::helper_main {
const std::string_view kBuiltinCoreSha256 = "@DIGEST@";
}
]=] @ONLY)
