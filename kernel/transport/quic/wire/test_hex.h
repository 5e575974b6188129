// Hex literals in the QUIC tests (the RFC vectors are written in hex).
#pragma once

#include <string_view>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::wire {

inline Bytes Hex(std::string_view s) { return utils::DecodeHex(s).value(); }

}  // namespace zelk::quic::wire
