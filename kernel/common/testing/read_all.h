// Test support: everything a connection delivers until it ends or fails.
#pragma once

#include <string>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

netio::Task<std::string> ReadAll(netio::ConnPtr c);

}  // namespace zelk::testing
