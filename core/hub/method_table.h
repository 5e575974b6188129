// The 33 core methods: their names, argument adapters and handlers.
#pragma once

#include "core/method/dispatch.h"

namespace zelk::core {

// The table, built once at start and only read afterwards.
const MethodTable& methodTable();

}  // namespace zelk::core
