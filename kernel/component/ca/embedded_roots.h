// The root bundle compiled into the program.
#pragma once

#include <string_view>

namespace zelk::ca {

// PEM text of the built-in trusted roots. The bundle ships empty: the system roots are the
// default trust, and the bundle adds nothing unless one is compiled in.
extern const std::string_view kEmbeddedRootsPEM;

}  // namespace zelk::ca
