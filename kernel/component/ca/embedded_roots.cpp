#include "kernel/component/ca/embedded_roots.h"

namespace zelk::ca {

const std::string_view kEmbeddedRootsPEM = "";

}  // namespace zelk::ca
