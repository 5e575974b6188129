// Padding of a session's first records in each direction, so that the sizes of the opening
// frames do not show: each of the first kPaddedRecords writes goes out as data length u16 BE,
// padding length u16 BE, the data and that many random bytes; everything after passes as is.
#pragma once

#include "kernel/common/netio/conn.h"

namespace zelk::mux {

inline constexpr int kPaddedRecords = 16;
inline constexpr size_t kMaxPadding = 512;

netio::ConnPtr NewPaddingConn(netio::ConnPtr conn);

}  // namespace zelk::mux
