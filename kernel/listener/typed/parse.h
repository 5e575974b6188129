// One entry of the configuration's `listeners` section into its typed inbound: the `type` key
// picks the kind, the inbound decoder fills its option record, the kind's constructor builds
// the object. Opens nothing.
#pragma once

#include <memory>

#include "kernel/api/listener.h"
#include "kernel/common/structure/value.h"

namespace zelk::listener::typed {

// Errors: "missing type" (absent or not a text), "unsupport proxy type: %s" (no such kind,
// compared case-sensitively), "listener type is not supported: %s" (a protocol server this
// kernel does not have), the decoder's and the constructor's errors unchanged.
Result<std::shared_ptr<api::InboundListener>> ParseListener(const structure::Map& mapping);

}  // namespace zelk::listener::typed
