// The process's limit on open descriptors. Every relayed connection holds two sockets (and a
// pooled pipe while bytes pass), so the usual soft limit of 1024 ends a busy kernel early.
#pragma once

#include <cstdint>

#include "kernel/common/errors/error.h"

namespace zelk::netio {

// Raises the soft RLIMIT_NOFILE to the hard one (to the system's nr_open when the hard
// limit is unlimited); returns the soft limit now in force.
Result<uint64_t> RaiseOpenFileLimit();

}  // namespace zelk::netio
