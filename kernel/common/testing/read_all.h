// Test support: reading what a connection delivers.
#pragma once

#include <string>

#include "kernel/common/netio/conn.h"

namespace zelk::testing {

// Everything the connection delivers until it ends or fails.
netio::Task<std::string> ReadAll(netio::ConnPtr c);

// The next n bytes, or "" when the connection ends or fails first.
netio::Task<std::string> ReadN(netio::Conn& c, size_t n);

}  // namespace zelk::testing
